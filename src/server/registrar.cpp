/*
 * Turns a registry script into registry changes in three stages: substitution of names, parsing
 * into a tree, and a recursive walk that writes or removes what the tree lists. RunScript chains
 * them and stops at the first stage that fails. The parser pulls tokens from the lexer on demand
 * and keeps one current token. Its grammar methods below Script share a convention: they start
 * with the first token of their construct current and, on success, leave the token after it
 * current. A syntax error travels up as a plain false until Parse turns it into an HRESULT.
 */
#include "server/registrar.h"

#include "platform/registry_key.h"
#include "platform/registry_tree.h"

#include <cctype>
#include <cstdlib>
#include <new>

namespace lumisect::registrar {
namespace {

// The casts are needed because tolower is undefined for a negative char, which a byte above 0x7F
// can be.
bool SameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Text is filled for Word and Quoted and empty for the other kinds. Keeping those two apart lets a
// quoted 'val' or 'NoRemove' be a key name where the bare word is a keyword.
struct Token {
    enum Kind { End, Word, Quoted, Open, Close, Equals } kind = End;
    std::string text;
};

// Holds a view and not a copy, so the script text must outlive the lexer and the parser around it.
class Lexer {
public:
    explicit Lexer(std::string_view text) : m_text(text) {}

    // False on a quote that is never closed.
    bool Next(Token* token) {
        while (m_pos < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_pos])))
            ++m_pos;
        token->text.clear();
        if (m_pos == m_text.size()) {
            token->kind = Token::End;
            return true;
        }
        const char c = m_text[m_pos];
        // A brace stands alone; inside a word (a GUID key name) it is text.
        if (c == '=' || ((c == '{' || c == '}') && EndsWord(m_pos + 1))) {
            token->kind = c == '{' ? Token::Open : c == '}' ? Token::Close : Token::Equals;
            ++m_pos;
            return true;
        }
        // Doubled quotes collapse, so 'it''s' gives it's, and a lone pair gives a Quoted token
        // with empty text.
        if (c == '\'') {
            token->kind = Token::Quoted;
            for (++m_pos; m_pos < m_text.size(); ++m_pos) {
                if (m_text[m_pos] != '\'') {
                    token->text += m_text[m_pos];
                } else if (m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '\'') {
                    token->text += '\'';
                    ++m_pos;
                } else {
                    ++m_pos;
                    return true;
                }
            }
            return false;
        }
        // A word runs to whitespace, an equals sign or a quote, but not to a brace, so {1234}
        // comes out whole. It also means that a bare name needs a space before the block's opening
        // brace: Key{ is a single word.
        token->kind = Token::Word;
        while (m_pos < m_text.size()) {
            const char d = m_text[m_pos];
            if (std::isspace(static_cast<unsigned char>(d)) || d == '=' || d == '\'')
                break;
            token->text += d;
            ++m_pos;
        }
        return true;
    }

private:
    // Tells whether a brace just before `at` stands by itself. The first brace of }} does and
    // closes a block, while the one in {12 begins a word.
    bool EndsWord(std::size_t at) const {
        return at >= m_text.size() || std::isspace(static_cast<unsigned char>(m_text[at])) ||
               m_text[at] == '{' || m_text[at] == '}' || m_text[at] == '=' || m_text[at] == '\'';
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

class Parser {
public:
    explicit Parser(std::string_view text) : m_lexer(text) {}

    bool Script(std::vector<HiveNode>* out) {
        if (!Advance())
            return false;
        while (m_token.kind != Token::End) {
            HiveNode hive{};
            if (m_token.kind != Token::Word || !HiveFromName(m_token.text, &hive.hive))
                return false;
            // A hive has no value list to pass on, so a val directly under it is a syntax error.
            if (!Advance() || !Body(&hive.keys, nullptr))
                return false;
            out->push_back(std::move(hive));
        }
        return true;
    }

private:
    static bool HiveFromName(std::string_view name, HKEY* hive) {
        struct Name {
            const char* shortName;
            const char* longName;
            HKEY hive;
        };
        static const Name kHives[] = {
            {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
            {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
            {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        };
        for (const Name& n : kHives)
            if (SameWord(name, n.shortName) || SameWord(name, n.longName)) {
                *hive = n.hive;
                return true;
            }
        return false;
    }

    bool Advance() { return m_lexer.Next(&m_token); }

    // '{' { key | val name = value } '}', positioned on the '{'. Named values
    // are allowed only inside a key (`values` set).
    bool Body(std::vector<KeyNode>* keys, std::vector<ValueNode>* values) {
        if (m_token.kind != Token::Open || !Advance())
            return false;
        // At the end of the text the token is End, which Key rejects through Name, so a missing
        // closing brace fails instead of looping.
        while (m_token.kind != Token::Close) {
            if (m_token.kind == Token::Word && SameWord(m_token.text, "val")) {
                if (!values || !Advance())
                    return false;
                ValueNode value;
                if (!Name(&value.name) || m_token.kind != Token::Equals || !Advance() ||
                    !Value(&value))
                    return false;
                values->push_back(std::move(value));
                continue;
            }
            KeyNode key;
            if (!Key(&key))
                return false;
            keys->push_back(std::move(key));
        }
        return Advance(); // past '}'
    }

    bool Key(KeyNode* key) {
        if (m_token.kind == Token::Word && SameWord(m_token.text, "NoRemove")) {
            key->removal = KeyNode::Removal::NoRemove;
            if (!Advance())
                return false;
        } else if (m_token.kind == Token::Word && SameWord(m_token.text, "ForceRemove")) {
            key->removal = KeyNode::Removal::ForceRemove;
            if (!Advance())
                return false;
        }
        // A quoted name can be empty, and to the registry functions an empty subkey name can mean
        // the parent key itself.
        if (!Name(&key->name) || key->name.empty())
            return false;
        // Without an equals sign hasDefault stays false, and registering leaves the key's default
        // value as it is.
        if (m_token.kind == Token::Equals) {
            if (!Advance() || !Value(&key->defaultValue))
                return false;
            key->hasDefault = true;
        }
        if (m_token.kind == Token::Open)
            return Body(&key->subkeys, &key->values);
        return true;
    }

    bool Name(std::string* name) {
        if (m_token.kind != Token::Word && m_token.kind != Token::Quoted)
            return false;
        *name = m_token.text;
        return Advance();
    }

    // s 'text' | d number
    bool Value(ValueNode* value) {
        if (m_token.kind != Token::Word)
            return false;
        if (SameWord(m_token.text, "s")) {
            if (!Advance() || m_token.kind != Token::Quoted)
                return false;
            value->type = REG_SZ;
            value->text = m_token.text;
            return Advance();
        }
        if (SameWord(m_token.text, "d")) {
            if (!Advance() || (m_token.kind != Token::Quoted && m_token.kind != Token::Word))
                return false;
            // Base 0 takes the radix from the prefix: 10 is ten, 0x10 is sixteen, 010 is eight.
            // The whole text must be used up, so 12x fails. Empty text needs its own check,
            // because strtoul reads it as 0 with nothing left over.
            char* end = nullptr;
            const unsigned long n = std::strtoul(m_token.text.c_str(), &end, 0);
            if (m_token.text.empty() || *end != '\0' || n > 0xFFFFFFFFul)
                return false;
            value->type = REG_DWORD;
            value->number = static_cast<DWORD>(n);
            return Advance();
        }
        return false;
    }

    Lexer m_lexer;
    Token m_token;
};

LSTATUS SetValue(HKEY key, const ValueNode& value) {
    // A null name addresses the default value. The parser leaves defaultValue unnamed, so it takes
    // this path, as does a val with an empty quoted name.
    const char* name = value.name.empty() ? nullptr : value.name.c_str();
    if (value.type == REG_DWORD)
        return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value.number),
                              sizeof(value.number));
    // The size includes the terminating zero: abc is stored as 4 bytes.
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.text.c_str()),
                          static_cast<DWORD>(value.text.size() + 1));
}

// Creates or opens the key, writes its values, then recurses with its handle as the parent. After
// a failure the loops pass over the remaining nodes, and what was written before it stays.
LSTATUS RegisterKey(HKEY parent, const KeyNode& node) {
    LSTATUS status = ERROR_SUCCESS;
    if (node.removal == KeyNode::Removal::ForceRemove) {
        // Deleting first clears values and subkeys that the script does not list; without
        // ForceRemove the script is merged into an existing key.
        status = DeleteKeyTree(parent, node.name.c_str());
        if (status != ERROR_SUCCESS)
            return status;
    }
    RegistryKey key;
    status = RegCreateKeyExA(parent, node.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_READ | KEY_WRITE, nullptr, key.Put(), nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    if (node.hasDefault)
        status = SetValue(key.Get(), node.defaultValue);
    for (const ValueNode& value : node.values)
        if (status == ERROR_SUCCESS)
            status = SetValue(key.Get(), value);
    for (const KeyNode& sub : node.subkeys)
        if (status == ERROR_SUCCESS)
            status = RegisterKey(key.Get(), sub);
    // An earlier error takes precedence over the result of closing.
    const LSTATUS closed = key.Close();
    return status != ERROR_SUCCESS ? status : closed;
}

// A listed key goes with everything below it; a NoRemove key stays and only
// its listed subkeys go. Keys that are already missing are not an error.
LSTATUS UnregisterKey(HKEY parent, const KeyNode& node) {
    // The node's own subkeys are not consulted here, so a NoRemove key listed below an ordinary
    // one is deleted with it. ForceRemove counts as ordinary when unregistering.
    if (node.removal != KeyNode::Removal::NoRemove)
        return DeleteKeyTree(parent, node.name.c_str());
    RegistryKey key;
    LSTATUS status = key.Open(parent, node.name.c_str(), KEY_READ | KEY_WRITE | DELETE);
    if (status == ERROR_FILE_NOT_FOUND)
        return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS)
        return status;
    // Values written to a NoRemove key, its default included, stay; just the subkeys are visited.
    for (const KeyNode& sub : node.subkeys)
        if (status == ERROR_SUCCESS)
            status = UnregisterKey(key.Get(), sub);
    return status;
}

} // namespace

HRESULT Expand(std::string_view script, const std::vector<Replacement>& replacements,
               std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (script[i] != '%') {
            *out += script[i];
            continue;
        }
        // The next percent sign closes the name, inside quotes too. In a%%b, i is 1 and close is
        // 2, so the name is empty and the result is a%b.
        const std::size_t close = script.find('%', i + 1);
        if (close == std::string_view::npos)
            return REGISTRAR_E_SYNTAX;
        const std::string_view name = script.substr(i + 1, close - i - 1);
        if (name.empty()) {
            *out += '%';
        } else {
            const Replacement* found = nullptr;
            // There is no break on a match, so among duplicate names the last one wins.
            for (const Replacement& r : replacements)
                if (SameWord(r.name, name))
                    found = &r;
            if (!found)
                return REGISTRAR_E_SYNTAX;
            // Inserted as it stands: a value is never scanned for names again.
            *out += found->value;
        }
        i = close;
    }
    return S_OK;
}

HRESULT Parse(std::string_view script, std::vector<HiveNode>* out) {
    out->clear();
    Parser parser(script);
    // Hives read before the error are dropped, so the caller gets a full tree or an empty one.
    if (!parser.Script(out)) {
        out->clear();
        return REGISTRAR_E_SYNTAX;
    }
    return S_OK;
}

// Works in script order and stops at the first key that fails; keys handled before it are not
// rolled back.
HRESULT Apply(const std::vector<HiveNode>& tree, bool doRegister) {
    for (const HiveNode& hive : tree)
        for (const KeyNode& key : hive.keys) {
            const LSTATUS status =
                doRegister ? RegisterKey(hive.hive, key) : UnregisterKey(hive.hive, key);
            if (status != ERROR_SUCCESS)
                return HRESULT_FROM_WIN32(status);
        }
    return S_OK;
}

HRESULT RunScript(std::string_view script, const std::vector<Replacement>& replacements,
                  bool doRegister) {
    // The strings and vectors built on the way can throw; running out of memory becomes an HRESULT
    // here.
    try {
        std::string expanded;
        HRESULT hr = Expand(script, replacements, &expanded);
        std::vector<HiveNode> tree;
        if (SUCCEEDED(hr))
            hr = Parse(expanded, &tree);
        if (SUCCEEDED(hr))
            hr = Apply(tree, doRegister);
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// For example, C:\it's becomes C:\it''s, which the lexer reads back between quotes as C:\it's.
std::string QuotedForScript(std::string_view text) {
    std::string quoted;
    for (const char c : text) {
        quoted += c;
        if (c == '\'')
            quoted += '\'';
    }
    return quoted;
}

} // namespace lumisect::registrar
