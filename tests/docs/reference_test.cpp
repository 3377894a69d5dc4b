// docs/reference.md against the sources: the trace table against the
// library's table of texts (both ways), a section for every export and an
// export for every section, each with the version it appeared in as the
// Debian symbols file has it; the section-3 pages made from it, one per
// export and none besides.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The value of one C string literal's body (the text between its quotes).
std::string Unescape(const std::string& body) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\' || i + 1 == body.size()) {
            out.push_back(body[i]);
            continue;
        }
        const char c = body[++i];
        switch (c) {
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'r':
                out.push_back('\r');
                break;
            default:
                out.push_back(c);
                break;  // \" \\ \'
        }
    }
    return out;
}

struct Message {
    std::string name;
    std::string text;
};

bool IsWordChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

void SkipBlanks(const std::string& s, std::size_t& at) {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
}

bool Take(const std::string& s, std::size_t& at, const char* token) {
    SkipBlanks(s, at);
    const std::size_t n = std::char_traits<char>::length(token);
    if (s.compare(at, n, token) != 0) return false;
    at += n;
    return true;
}

std::string TakeWord(const std::string& s, std::size_t& at) {
    SkipBlanks(s, at);
    const std::size_t from = at;
    while (at < s.size() && IsWordChar(s[at])) ++at;
    return s.substr(from, at - from);
}

// One C string literal at `at` (after blanks), its value appended to out.
bool TakeLiteral(const std::string& s, std::size_t& at, std::string& out) {
    SkipBlanks(s, at);
    if (at >= s.size() || s[at] != '"') return false;
    std::string body;
    for (++at; at < s.size() && s[at] != '"' && s[at] != '\n'; ++at) {
        body.push_back(s[at]);
        if (s[at] == '\\' && at + 1 < s.size()) body.push_back(s[++at]);
    }
    if (at >= s.size() || s[at] != '"') return false;
    ++at;
    out += Unescape(body);
    return true;
}

// Every `constexpr char NAME[] = "..." "...";` of the table of texts, its
// adjacent literals joined. Any other kind of definition fails the parse, so
// that a text the parser would not see cannot slip past the check.
std::vector<Message> LibraryMessages() {
    std::istringstream lines(ReadFile(DRAVOK_MESSAGES));
    std::string source, line;
    while (std::getline(lines, line)) {
        // Comments stand on lines of their own there.
        const std::size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line.compare(first, 2, "//") == 0) continue;
        source += line + "\n";
    }
    std::vector<Message> out;
    std::size_t constexprs = 0;
    for (std::size_t at = source.find("constexpr"); at != std::string::npos;
         at = source.find("constexpr", at)) {
        ++constexprs;
        at += 9;
        Message m;
        if (!Take(source, at, "char")) break;
        m.name = TakeWord(source, at);
        if (m.name.empty() || !Take(source, at, "[") || !Take(source, at, "]") ||
            !Take(source, at, "=") || !TakeLiteral(source, at, m.text))
            break;
        while (TakeLiteral(source, at, m.text)) {
        }
        if (!Take(source, at, ";")) break;
        out.push_back(std::move(m));
    }
    if (constexprs != out.size())
        throw std::runtime_error(
            "src/frame/messages.h holds a definition that is not "
            "`constexpr char NAME[] = \"...\";`: teach this test to read it");
    return out;
}

struct Row {
    int line;
    std::string text, meaning, when;
};

// The rows of the trace table: its first cell is the text as a code span.
std::vector<Row> TableRows() {
    const std::string doc = ReadFile(DRAVOK_REFERENCE);
    const std::string open = "<!-- trace-table";
    const std::string close = "<!-- end of trace-table -->";
    const std::size_t from = doc.find(open);
    const std::size_t to = doc.find(close);
    if (from == std::string::npos || to == std::string::npos || to < from)
        throw std::runtime_error("docs/reference.md has no trace table between its markers");
    int line = 1;
    for (std::size_t i = 0; i < from; ++i) line += doc[i] == '\n';
    std::istringstream table(doc.substr(from, to - from));
    std::vector<Row> rows;
    std::string text;
    while (std::getline(table, text)) {
        ++line;
        if (text.rfind("| `", 0) != 0) continue;
        // Cells are split at unescaped bars; the texts hold none today, but a
        // table would spell one as \|.
        std::vector<std::string> cells;
        std::string cell;
        for (std::size_t i = 1; i < text.size(); ++i) {
            if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '|') {
                cell.push_back('|');
                ++i;
            } else if (text[i] == '|') {
                cells.push_back(cell);
                cell.clear();
            } else {
                cell.push_back(text[i]);
            }
        }
        Row row{line - 1, {}, {}, {}};
        if (cells.size() == 3) {
            // " `TEXT` ": one blank on each side of the span; the text may
            // itself end in a blank.
            const std::string& first = cells[0];
            if (first.size() >= 4 && first.rfind(" `", 0) == 0 &&
                first.compare(first.size() - 2, 2, "` ") == 0)
                row.text = first.substr(2, first.size() - 4);
            row.meaning = cells[1];
            row.when = cells[2];
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string Blank(std::string s) {
    return s.find_first_not_of(' ') == std::string::npos ? "" : s;
}

TEST(Reference, TraceTableRowsAreWellFormed) {
    for (const Row& row : TableRows()) {
        SCOPED_TRACE("docs/reference.md:" + std::to_string(row.line));
        EXPECT_FALSE(row.text.empty()) << "the first cell is not one code span";
        EXPECT_FALSE(Blank(row.meaning).empty()) << "no meaning";
        EXPECT_FALSE(Blank(row.when).empty()) << "no `when`";
    }
}

TEST(Reference, EveryTraceTextOfTheLibraryHasARow) {
    std::multiset<std::string> documented;
    for (const Row& row : TableRows()) documented.insert(row.text);
    for (const Message& m : LibraryMessages()) {
        EXPECT_EQ(documented.count(m.text), 1u)
            << m.name << " (\"" << m.text << "\") needs exactly one row in the trace table of "
            << "docs/reference.md: its text as a code span, its meaning, when it appears";
    }
}

TEST(Reference, EveryRowIsATraceTextOfTheLibrary) {
    std::set<std::string> library;
    for (const Message& m : LibraryMessages()) library.insert(m.text);
    for (const Row& row : TableRows()) {
        EXPECT_EQ(library.count(row.text), 1u)
            << "docs/reference.md:" << row.line << ": \"" << row.text
            << "\" is no text of src/frame/messages.h (changed or removed?)";
    }
}

// The export names of the header, from each `DRAVOK_API ... DRAVOK_CALL NAME(`
// (the macros' own definitions hold a parenthesis or no DRAVOK_CALL first).
std::vector<std::string> HeaderExports() {
    const std::string header = ReadFile(DRAVOK_HEADER);
    std::vector<std::string> out;
    for (std::size_t at = header.find("DRAVOK_API"); at != std::string::npos;
         at = header.find("DRAVOK_API", at + 1)) {
        const std::size_t call = header.find("DRAVOK_CALL", at);
        const std::size_t stop = header.find_first_of("(;", at);
        if (call == std::string::npos || (stop != std::string::npos && stop < call)) continue;
        std::size_t after = call + 11;
        const std::string name = TakeWord(header, after);
        if (!name.empty() && Take(header, after, "(")) out.push_back(name);
    }
    return out;
}

struct Section {
    std::vector<std::string> names;  // of its heading
    std::string body;                // up to the next heading
};

// The export sections: every "### " heading with the names in it.
std::vector<Section> ExportSections() {
    std::istringstream lines(ReadFile(DRAVOK_REFERENCE));
    std::vector<Section> out;
    std::string line;
    bool inSection = false;
    while (std::getline(lines, line)) {
        if (line.rfind("## ", 0) == 0) {
            inSection = false;
            continue;
        }
        if (line.rfind("### ", 0) == 0) {
            Section section;
            for (std::size_t at = 4; at < line.size();) {
                const std::string word = TakeWord(line, at);
                if (word.empty())
                    ++at;
                else
                    section.names.push_back(word);
            }
            out.push_back(std::move(section));
            inSection = true;
            continue;
        }
        if (inSection) out.back().body += line + "\n";
    }
    return out;
}

std::set<std::string> SectionNames() {
    std::set<std::string> names;
    for (const Section& s : ExportSections()) names.insert(s.names.begin(), s.names.end());
    return names;
}

// "NAME@Base VERSION" lines of the Debian symbols file.
std::map<std::string, std::string> SymbolsFileVersions() {
    std::istringstream lines(ReadFile(DRAVOK_SYMBOLS));
    std::map<std::string, std::string> out;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(' ', 0) != 0) continue;
        std::istringstream fields(line);
        std::string symbol, version;
        fields >> symbol >> version;
        const std::size_t at = symbol.find("@Base");
        if (at != std::string::npos) out[symbol.substr(0, at)] = version;
    }
    return out;
}

TEST(Reference, EverySectionIsAnExport) {
    const std::vector<std::string> exports = HeaderExports();
    const std::set<std::string> header(exports.begin(), exports.end());
    for (const std::string& name : SectionNames())
        EXPECT_EQ(header.count(name), 1u)
            << "docs/reference.md has a section for " << name
            << ", which include/dravok.h does not export (renamed or removed?)";
}

// Each section has the parts its manual page is made of, and says when its
// exports appeared: the version the symbols file gives them.
TEST(Reference, EverySectionHasItsPartsAndTheVersionOfTheSymbolsFile) {
    const std::map<std::string, std::string> symbols = SymbolsFileVersions();
    for (const Section& s : ExportSections()) {
        SCOPED_TRACE(s.names.front());
        EXPECT_NE(s.body.find("\nThreads: "), std::string::npos) << "no 'Threads: ' paragraph";
        EXPECT_NE(s.body.find("\nExample:\n\n```c\n"), std::string::npos)
            << "no 'Example:' with a C block";
        const std::size_t since = s.body.find("\nSince: ");
        ASSERT_NE(since, std::string::npos) << "no 'Since: X.Y.Z.' line";
        std::string version = s.body.substr(since + 8, s.body.find('\n', since + 1) - since - 8);
        if (!version.empty() && version.back() == '.') version.pop_back();
        for (const std::string& name : s.names) {
            const auto it = symbols.find(name);
            ASSERT_NE(it, symbols.end())
                << name << " is not in packaging/debian/libdravok1.symbols";
            EXPECT_EQ(version, it->second) << name << ": the reference says since " << version
                                           << ", the symbols file " << it->second;
        }
    }
}

TEST(Reference, TheSymbolsFileListsExactlyTheExports) {
    const std::map<std::string, std::string> symbols = SymbolsFileVersions();
    const std::vector<std::string> exports = HeaderExports();
    for (const std::string& e : exports)
        EXPECT_EQ(symbols.count(e), 1u) << e << " needs a line ' " << e
                                        << "@Base VERSION' in packaging/debian/libdravok1.symbols";
    const std::set<std::string> header(exports.begin(), exports.end());
    for (const auto& [name, version] : symbols)
        EXPECT_EQ(header.count(name), 1u) << "the symbols file lists " << name << ", no export";
}

// The section-3 pages made when configuring: one per export, none besides,
// each with its synopsis and every part.
TEST(ManPages, OnePagePerExportWithEveryPart) {
    std::set<std::string> pages;
    for (const auto& entry : std::filesystem::directory_iterator(DRAVOK_MAN3_DIR))
        if (entry.path().extension() == ".3") pages.insert(entry.path().stem().string());
    const std::vector<std::string> exports = HeaderExports();
    const std::set<std::string> header(exports.begin(), exports.end());
    for (const std::string& e : exports) EXPECT_EQ(pages.count(e), 1u) << "no page " << e << ".3";
    for (const std::string& p : pages) EXPECT_EQ(header.count(p), 1u) << p << ".3 is no export";
    for (const std::string& p : pages) {
        SCOPED_TRACE(p + ".3");
        const std::string page = ReadFile((std::string(DRAVOK_MAN3_DIR) + "/" + p + ".3").c_str());
        for (const char* part : {".SH NAME\n", ".SH SYNOPSIS\n", ".SH DESCRIPTION\n",
                                 ".SH RETURN VALUE\n", ".SH THREADS\n", ".SH EXAMPLE\n",
                                 ".SH VERSIONS\n", ".SH SEE ALSO\n", "#include <dravok.h>"})
            EXPECT_NE(page.find(part), std::string::npos) << "no " << part;
        EXPECT_NE(page.find(" " + p + "("), std::string::npos)
            << "the synopsis lacks the prototype";
    }
}

TEST(Reference, EveryExportHasASection) {
    const std::set<std::string> sections = SectionNames();
    const std::vector<std::string> exports = HeaderExports();
    EXPECT_GE(exports.size(), 26u) << "the header's declarations were not recognised";
    for (const std::string& e : exports)
        EXPECT_EQ(sections.count(e), 1u)
            << e << " needs a section (### " << e << ") in docs/reference.md";
}

}  // namespace
