// docs/reference.md against the sources: the trace table against the
// library's table of texts (both ways), and a section for every export.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <regex>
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

// Every `constexpr char NAME[] = "..." "...";` of the table of texts, its
// adjacent literals joined. Any other kind of definition fails the parse, so
// that a text the parser would not see cannot slip past the check.
std::vector<Message> LibraryMessages() {
    std::string source = ReadFile(DRAVOK_MESSAGES);
    // Comments stand on lines of their own there.
    source = std::regex_replace(source, std::regex(R"re((^|\n)[ \t]*//[^\n]*)re"), "$1");
    const std::regex definition(
        R"re(constexpr\s+char\s+(\w+)\s*\[\s*\]\s*=\s*((?:\s*"(?:[^"\\\n]|\\.)*")+)\s*;)re");
    const std::regex literal(R"re("((?:[^"\\\n]|\\.)*)")re");
    std::vector<Message> out;
    for (std::sregex_iterator it(source.begin(), source.end(), definition), end; it != end; ++it) {
        Message m{(*it)[1].str(), {}};
        const std::string literals = (*it)[2].str();
        for (std::sregex_iterator l(literals.begin(), literals.end(), literal); l != end; ++l)
            m.text += Unescape((*l)[1].str());
        out.push_back(std::move(m));
    }
    std::size_t constexprs = 0;
    for (std::size_t at = source.find("constexpr"); at != std::string::npos;
         at = source.find("constexpr", at + 1))
        ++constexprs;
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

// The export names of the header, from each `DRAVOK_API ... DRAVOK_CALL NAME(`.
std::vector<std::string> HeaderExports() {
    const std::string header = ReadFile(DRAVOK_HEADER);
    const std::regex declaration(R"re(DRAVOK_API[^;(]*?DRAVOK_CALL\s+(\w+)\s*\()re");
    std::vector<std::string> out;
    for (std::sregex_iterator it(header.begin(), header.end(), declaration), end; it != end; ++it)
        out.push_back((*it)[1].str());
    return out;
}

TEST(Reference, EveryExportHasASection) {
    const std::string doc = ReadFile(DRAVOK_REFERENCE);
    std::set<std::string> sections;
    std::istringstream lines(doc);
    std::string line;
    const std::regex name(R"re(\w+)re");
    while (std::getline(lines, line)) {
        if (line.rfind("### ", 0) != 0) continue;
        for (std::sregex_iterator it(line.begin() + 4, line.end(), name), end; it != end; ++it)
            sections.insert((*it).str());
    }
    const std::vector<std::string> exports = HeaderExports();
    EXPECT_GE(exports.size(), 26u) << "the header's declarations were not recognised";
    for (const std::string& e : exports)
        EXPECT_EQ(sections.count(e), 1u)
            << e << " needs a section (### " << e << ") in docs/reference.md";
}

}  // namespace
