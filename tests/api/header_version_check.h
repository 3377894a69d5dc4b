/* The version macros work in #if, in C and in C++, and give the project's
 * version (DRAVOK_EXPECT_* come from the build). */
#if !defined(DRAVOK_VERSION_MAJOR) || !defined(DRAVOK_VERSION_MINOR) || \
    !defined(DRAVOK_VERSION_PATCH) || !defined(DRAVOK_VERSION)
#error "dravok.h lacks a version macro"
#endif
#if DRAVOK_VERSION_MAJOR != DRAVOK_EXPECT_MAJOR || DRAVOK_VERSION_MINOR != DRAVOK_EXPECT_MINOR || \
    DRAVOK_VERSION_PATCH != DRAVOK_EXPECT_PATCH
#error "dravok.h's version is not the project's"
#endif
#if DRAVOK_VERSION != DRAVOK_EXPECT_MAJOR * 10000 + DRAVOK_EXPECT_MINOR * 100 + DRAVOK_EXPECT_PATCH
#error "DRAVOK_VERSION does not order versions"
#endif
