// A small JSON reader for the tests that check the host's JSON report: it parses a
// whole document strictly (any error makes Parse fail, so a malformed report fails the
// test) into a tree the tests can look into.
#pragma once

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zvscen {

// kind tells which of the other fields mean anything. A new value is Null, and the parser relies
// on that: it leaves kind alone for the word null.
struct JsonValue {
    enum Kind
    {
        Null,
        Bool,
        Number,
        String,
        Array,
        Object
    } kind = Null;
    bool b = false;
    double number = 0;
    std::string text; // a String's value; a Number's digits as written
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;

    bool Has(const std::string &name) const { return kind == Object && members.count(name) > 0; }
    // The member, or a Null value when there is none.
    const JsonValue &operator[](const std::string &name) const
    {
        // One shared Null serves every failed lookup, so the returned reference stays valid and
        // chains such as doc["a"]["b"] end in Null when a step is missing.
        static const JsonValue none;
        const auto it = members.find(name);
        return kind == Object && it != members.end() ? it->second : none;
    }
    // Reads the digits as written and not the double, which would round integers above 2^53. Empty
    // text, as in a missing member, gives 0; Has or kind tells that from a written 0.
    unsigned long long U() const { return std::strtoull(text.c_str(), nullptr, 10); }
};

class JsonReader {
  public:
    // False (with *pError: where) on any syntax error or trailing text.
    static bool Parse(const std::string &s, JsonValue *pOut, std::string *pError)
    {
        JsonReader r(s);
        *pOut = JsonValue();
        r.Space();
        // The comma expression skips trailing white space before the end check: "1 " passes, while
        // "1 x" fails at offset 2.
        if (!r.Value(pOut) || (r.Space(), r.m_pos != s.size())) {
            *pError = "malformed JSON at offset " + std::to_string(r.m_pos);
            return false;
        }
        return true;
    }

  private:
    explicit JsonReader(const std::string &s) : m_s(s) {}

    void Space()
    {
        while (m_pos < m_s.size() &&
               (m_s[m_pos] == ' ' || m_s[m_pos] == '\n' || m_s[m_pos] == '\r' || m_s[m_pos] == '\t'))
            ++m_pos;
    }
    // White space is skipped even when c does not follow; only a match moves past the character.
    bool Eat(char c)
    {
        Space();
        if (m_pos < m_s.size() && m_s[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    // Matches at the current position with no look at what follows: in "nullx" the x is left over
    // and fails at the caller's next check.
    bool Word(const char *w)
    {
        const std::string word(w);
        if (m_s.compare(m_pos, word.size(), word) != 0)
            return false;
        m_pos += word.size();
        return true;
    }
    bool Str(std::string *pOut)
    {
        if (!Eat('"'))
            return false;
        while (m_pos < m_s.size()) {
            const char c = m_s[m_pos++];
            if (c == '"')
                return true;
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                pOut->push_back(c);
                continue;
            }
            if (m_pos >= m_s.size())
                return false;
            const char e = m_s[m_pos++];
            // The two strings run in parallel: n is at index 5 in the first, and index 5 of the
            // second is the newline.
            const std::string simple = "\"\\/bfnrt", meaning = "\"\\/\b\f\n\r\t";
            const size_t k = simple.find(e);
            if (k != std::string::npos) {
                pOut->push_back(meaning[k]);
            } else if (e == 'u' && m_pos + 4 <= m_s.size()) {
                pOut->push_back(static_cast<char>(std::strtol(m_s.substr(m_pos, 4).c_str(), nullptr, 16)));
                m_pos += 4;
            } else {
                return false;
            }
        }
        return false;
    }
    bool Value(JsonValue *v)
    {
        Space();
        if (m_pos >= m_s.size())
            return false;
        const char c = m_s[m_pos];
        if (c == '{') {
            v->kind = JsonValue::Object;
            ++m_pos;
            // The empty object is taken here because the loop demands a member after each comma,
            // which also makes {"a":1,} an error.
            if (Eat('}'))
                return true;
            do {
                std::string name;
                JsonValue member;
                // A repeated name is an error. It is looked up after the value is parsed, so the
                // reported offset lies past that value.
                if (!Str(&name) || !Eat(':') || !Value(&member) || v->members.count(name))
                    return false;
                v->members[name] = member;
            } while (Eat(','));
            return Eat('}');
        }
        if (c == '[') {
            v->kind = JsonValue::Array;
            ++m_pos;
            if (Eat(']'))
                return true;
            do {
                JsonValue item;
                if (!Value(&item))
                    return false;
                v->items.push_back(item);
            } while (Eat(','));
            return Eat(']');
        }
        if (c == '"') {
            v->kind = JsonValue::String;
            return Str(&v->text);
        }
        if (Word("null"))
            return true;
        if (Word("true") || Word("false")) {
            v->kind = JsonValue::Bool;
            // The last two letters tell the words apart: true ends in ue, false in se.
            v->b = m_s[m_pos - 1] == 'e' && m_s[m_pos - 2] == 'u';
            return true;
        }
        const size_t start = m_pos;
        if (m_pos < m_s.size() && m_s[m_pos] == '-')
            ++m_pos;
        while (m_pos < m_s.size() &&
               (std::isdigit(static_cast<unsigned char>(m_s[m_pos])) || m_s[m_pos] == '.' ||
                m_s[m_pos] == 'e' || m_s[m_pos] == 'E' || m_s[m_pos] == '+' || m_s[m_pos] == '-'))
            ++m_pos;
        if (m_pos == start)
            return false;
        v->kind = JsonValue::Number;
        v->text = m_s.substr(start, m_pos - start);
        char *pEnd = nullptr;
        v->number = std::strtod(v->text.c_str(), &pEnd);
        // The scan above takes any run of number characters, so strtod must use them all: 1-2
        // stops at the minus sign and fails.
        return pEnd && *pEnd == '\0';
    }

    const std::string &m_s;
    size_t m_pos = 0;
};

} // namespace zvscen
