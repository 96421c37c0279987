#include "command_json.h"

#include <QSet>

#include <vector>

namespace command_json {
namespace {
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes the string that starts after the quote at `pos` and leaves `pos` after its closing quote
// (or at the end). Escapes are decoded as the JSON parser does, so that "a" and "\u0061" compare
// equal; anything it would refuse is kept as it stands.
QString read_string(const QByteArray& text, int& pos)
{
    QString decoded;
    QByteArray raw;
    const auto flush = [&] {
        decoded += QString::fromUtf8(raw);
        raw.clear();
    };
    while (pos < text.size()) {
        const char c = text[pos++];
        if (c == '"')
            break;
        if (c != '\\' || pos >= text.size()) {
            raw += c;
            continue;
        }
        const char escaped = text[pos++];
        flush();
        switch (escaped) {
        case 'b': decoded += QChar('\b'); break;
        case 'f': decoded += QChar('\f'); break;
        case 'n': decoded += QChar('\n'); break;
        case 'r': decoded += QChar('\r'); break;
        case 't': decoded += QChar('\t'); break;
        case 'u': {
            int code = 0;
            int digits = 0;
            while (digits < 4 && pos + digits < text.size() && hex_value(text[pos + digits]) >= 0)
                code = code * 16 + hex_value(text[pos + digits++]);
            if (digits == 4) {
                decoded += QChar(static_cast<ushort>(code));
                pos += 4;
            } else {
                decoded += QStringLiteral("\\u");
            }
            break;
        }
        default: decoded += QChar::fromLatin1(escaped); break;
        }
    }
    flush();
    return decoded;
}

struct Level {
    bool is_object = false;
    QSet<QString> names;
};
} // namespace

// A structural scan, more lenient than the parser: it follows only strings, brackets and colons,
// so it reaches every member name the parser would reach, malformed text included.
int find_duplicate_member_name(const QByteArray& text)
{
    std::vector<Level> levels;
    std::optional<QString> candidate; // the last string, while it may still turn out to be a name
    int pos = 0;
    while (pos < text.size()) {
        const char c = text[pos++];
        switch (c) {
        case '{':
        case '[':
            levels.push_back(Level{c == '{', {}});
            candidate.reset();
            break;
        case '}':
        case ']':
            if (!levels.empty())
                levels.pop_back();
            candidate.reset();
            break;
        case '"': {
            QString string = read_string(text, pos);
            if (!levels.empty() && levels.back().is_object)
                candidate = std::move(string);
            else
                candidate.reset();
            break;
        }
        case ':':
            if (candidate && !levels.empty()) {
                QSet<QString>& names = levels.back().names;
                if (names.contains(*candidate))
                    return pos - 1;
                names.insert(*candidate);
            }
            candidate.reset();
            break;
        case ' ':
        case '\t':
        case '\n':
        case '\r':
            break;
        default:
            candidate.reset();
            break;
        }
    }
    return -1;
}

} // namespace command_json
