/* form_post URL NAME=VALUE... NAME=@PATH...
 *
 * Posts a multipart form: a text field for each NAME=VALUE, a file field for
 * each NAME=@PATH (the file is read when the form is posted), and prints the
 * response body. */
#include <stdio.h>
#include <string.h>

#include "dravok.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: form_post URL NAME=VALUE... NAME=@PATH...\n");
        return 2;
    }
    if (!CURL_Init()) {
        fprintf(stderr, "form_post: libcurl could not be loaded\n");
        return 1;
    }
    int status = 1;
    CURLPostForm* form = CURL_CreatePostForm();
    for (int i = 2; form != NULL && i < argc; ++i) {
        char name[256];
        const char* equals = strchr(argv[i], '=');
        size_t n = equals != NULL ? (size_t)(equals - argv[i]) : 0;
        if (n == 0 || n >= sizeof name) {
            fprintf(stderr, "form_post: not NAME=VALUE: %s\n", argv[i]);
            goto done;
        }
        memcpy(name, argv[i], n);
        name[n] = '\0';
        const char* value = equals + 1;
        int added = value[0] == '@' ? CURL_AddPostFile(form, name, value + 1)
                                    : CURL_AddPostForm(form, name, value);
        if (!added) {
            fprintf(stderr, "form_post: cannot add %s\n", name);
            goto done;
        }
    }
    int length = 0;
    char* response = CURL_Post(argv[1], form, &length);
    if (response == NULL) { /* an empty response still comes back as a buffer */
        fprintf(stderr, "form_post: the post failed\n");
        goto done;
    }
    fwrite(response, 1, (size_t)length, stdout);
    CURL_FreeBuffer(response);
    status = 0;
done:
    CURL_FreeForm(form); /* before CURL_Free: libcurl releases the parts */
    CURL_Free();
    return status;
}
