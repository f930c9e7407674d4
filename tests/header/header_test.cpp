// The public headers for other hosts (lumisect.h's C tables, lumisect.hpp's
// C++ classes, which the module itself implements) against the type
// library's description: the same GUIDs, the same methods in the same slots,
// and calls through both that reach the real module.
#include "header_view.h"
#include "host/module.h"
#include "lumisect/lumisect.hpp"
#include "platform/published_ids.h"
#include "support/scratch_settings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The module stores its values when released: a store of this process's own.
const std::string& kScratch = lumisect::testing::UseScratchSettings();

// An IDL file that cannot be opened gives an empty string here, not an error. It surfaces later:
// IdlUuid then answers "(not in the IDL)" and IdlMethods lists just IUnknown's three names.
std::string ReadIdl() {
    std::ifstream in(LUMISECT_IDL_FILE);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The pointer may come from the C header's own GUID type, so the bytes are copied into a GUID
// instead of being read through a cast. The text takes 36 characters and a terminator, which fits
// the 40. Its hex digits are upper case, the form IdlUuid also returns, so the two compare as
// plain strings.
std::string GuidText(const void* guid) {
    GUID g;
    std::memcpy(&g, guid, sizeof g);
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

const void* FindHeaderId(const std::string& name) {
    // The table's length is not visible on this side, so the walk ends at the entry whose name is
    // null.
    for (const HeaderId* id = kHeaderIds; id->name; ++id)
        if (name == id->name)
            return id->guid;
    return nullptr;
}

bool IsIdentifier(char c) {
    // The cast keeps a char with a negative value out of isalnum, whose behaviour is undefined for
    // it.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Where `word` stands as a whole word in `text`, or npos.
std::size_t FindWord(const std::string& text, const std::string& word, std::size_t from = 0) {
    // A hit inside a longer identifier is passed over and the search resumes one character on:
    // "interface" within "dispinterface" is rejected because a 'p' stands before it. The start and
    // the end of the text count as word boundaries.
    for (std::size_t at = text.find(word, from); at != std::string::npos;
         at = text.find(word, at + 1)) {
        const std::size_t after = at + word.size();
        if ((at == 0 || !IsIdentifier(text[at - 1])) &&
            (after >= text.size() || !IsIdentifier(text[after])))
            return at;
    }
    return std::string::npos;
}

// The uuid(...) attribute of the declaration `<keyword> <name>` in the IDL.
std::string IdlUuid(const std::string& idl, const std::string& keyword, const std::string& name) {
    std::size_t decl = std::string::npos;
    // The keyword alone is not enough, since the IDL may hold several coclasses; each occurrence
    // is tried until the wanted name follows it, and the first match wins.
    for (std::size_t at = FindWord(idl, keyword); at != std::string::npos;
         at = FindWord(idl, keyword, at + 1)) {
        const std::size_t n = idl.find_first_not_of(" \t\r\n", at + keyword.size());
        // The character after the name must end it, or "coclass LumisectPropPage" would answer for
        // "Lumisect". Reading it is in bounds even when the name ends the text, as a string's
        // index at its size yields the null character.
        if (n != std::string::npos && idl.compare(n, name.size(), name) == 0 &&
            !IsIdentifier(idl[n + name.size()])) {
            decl = at;
            break;
        }
    }
    // Attributes stand in front of what they describe, so the nearest "uuid(" before the
    // declaration is taken. A declaration with no uuid of its own would therefore get that of an
    // earlier one.
    const std::size_t uuid = decl == std::string::npos ? decl : idl.rfind("uuid(", decl);
    if (uuid == std::string::npos)
        return "(not in the IDL)";
    // The 5 is the length of "uuid("; what is left is the text up to the closing parenthesis.
    std::string u = idl.substr(uuid + 5, idl.find(')', uuid) - uuid - 5);
    for (char& c : u)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// ILumisect's methods in the IDL's order: propget x -> get_x, propput x -> put_x.
std::vector<std::string> IdlMethods(const std::string& idl) {
    const std::size_t begin = idl.find("interface ILumisect");
    const std::size_t end = idl.find("};", begin);
    // IUnknown's methods hold the first three slots of the table and are put in by hand; the loop
    // below adds the names that follow HRESULT in the interface's own body.
    std::vector<std::string> methods{"QueryInterface", "AddRef", "Release"};
    // The first "};" after the interface's name bounds the scan. The npos that FindWord returns
    // when nothing is left is the largest size_t, so it ends the loop too.
    for (std::size_t at = FindWord(idl, "HRESULT", begin); at < end;
         at = FindWord(idl, "HRESULT", at + 1)) {
        std::size_t n = idl.find_first_not_of(" \t", at + 7);
        std::size_t e = n;
        while (e < idl.size() && IsIdentifier(idl[e]))
            ++e;
        const std::string name = idl.substr(n, e - n);
        // The nearest '[' before HRESULT is taken as the start of the method's attributes, and the
        // seven characters after it are compared, the length of both "propget" and "propput". So
        // "[propget] HRESULT scale(" gives get_scale, but a list with propget in a later place
        // would give the bare name.
        const std::size_t attributes = idl.rfind('[', at);
        const std::string kind = idl.substr(attributes + 1, 7);
        methods.push_back(kind == "propget"   ? "get_" + name
                          : kind == "propput" ? "put_" + name
                                              : name);
    }
    return methods;
}

TEST(PublicHeader, GuidsAgreeWithTheIdlAndTheModulesOwn) {
    const std::string idl = ReadIdl();
    struct Case {
        const char* name;
        const GUID& own;
        // Null for identifiers that are compared with the module's alone.
        const char* keyword; // where the IDL declares it, if it does
        const char* idlName;
    };
    const Case cases[] = {
        {"CLSID_Lumisect", lumisect::ids::CLSID_Lumisect, "coclass", "Lumisect"},
        {"CLSID_LumisectPropPage", lumisect::ids::CLSID_LumisectPropPage, "coclass",
         "LumisectPropPage"},
        {"LIBID_ILumisectLib", lumisect::ids::LIBID_ILumisectLib, "library", "ILumisectLib"},
        {"IID_ILumisect", lumisect::ids::IID_ILumisect, "interface", "ILumisect"},
        {"CATID_LumisectEffect", lumisect::ids::CATID_LumisectEffect, nullptr, nullptr},
        {"IID_IEffectEnable", lumisect::ids::IID_IEffectEnable, nullptr, nullptr},
        {"IID_IEffectMerit", lumisect::ids::IID_IEffectMerit, nullptr, nullptr},
        {"IID_IEffectChallenge", lumisect::ids::IID_IEffectChallenge, nullptr, nullptr},
    };
    int listed = 0;
    for (const HeaderId* id = kHeaderIds; id->name; ++id)
        ++listed;
    // Catches an identifier added to kHeaderIds without a case here; the null check in the loop
    // below catches the reverse.
    EXPECT_EQ(listed, static_cast<int>(std::size(cases)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const void* header = FindHeaderId(c.name);
        // Stops the test before GuidText would copy from a null pointer.
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(GuidText(header), GuidText(&c.own));
        if (c.keyword) {
            EXPECT_EQ(GuidText(header), IdlUuid(idl, c.keyword, c.idlName));
        }
    }
}

TEST(PublicHeader, ILumisectHasTheIdlsMethodsInTheIdlsOrder) {
    const std::vector<std::string> idl = IdlMethods(ReadIdl());
    // Keyed by slot, so the names come out in table order however kHeaderSlots lists them.
    std::map<int, std::string> header;
    for (const HeaderSlot* s = kHeaderSlots; s->interfaceName; ++s)
        if (std::string(s->interfaceName) == "ILumisect")
            header[s->slot] = s->method;
    // The size is taken from the C table itself, so a method added there but left out of
    // kHeaderSlots still shows as a mismatch.
    EXPECT_EQ(static_cast<std::size_t>(kHeaderTableSizes[0]), idl.size());
    std::vector<std::string> ordered;
    for (const auto& [slot, name] : header)
        ordered.push_back(name);
    EXPECT_EQ(ordered, idl);
}

TEST(PublicHeader, TheHostInterfacesHaveTheirMethodsAfterIUnknown) {
    // IUnknown fills slots 0 to 2, so an interface's own methods begin at 3. Names missing from
    // this map, such as ILumisect's, are skipped below.
    const std::map<std::string, int> slots = {
        {"SetEnable", 3}, {"GetEnable", 4}, {"GetMerit", 3}, {"Respond", 3}};
    for (const HeaderSlot* s = kHeaderSlots; s->interfaceName; ++s) {
        const auto it = slots.find(s->method);
        if (it != slots.end()) {
            EXPECT_EQ(s->slot, it->second) << s->interfaceName << "::" << s->method;
        }
    }
    // Three IUnknown slots plus two own methods make 5; the other two interfaces have one own
    // method each, hence 4.
    EXPECT_EQ(kHeaderTableSizes[1], 5);
    EXPECT_EQ(kHeaderTableSizes[2], 4);
    EXPECT_EQ(kHeaderTableSizes[3], 4);
}

// C++ objects of lumisect.hpp's classes that log which method ran.
struct CallLog {
    std::vector<std::string> calls;
};

// Supplies the IUnknown part for each interface below. No reference count is kept and Release
// deletes nothing, because the test holds these objects as local variables.
template <class Interface> class Logging : public Interface {
public:
    Logging(CallLog& log, const char* name) : m_log(log), m_name(name) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return Log("QueryInterface", E_NOINTERFACE);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(Log("AddRef", 1)); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(Log("Release", 1)); }

protected:
    // Records the call and passes the result through, so that each override is a single return.
    // The interface name in the entry tells apart methods that several interfaces share, such as
    // AddRef.
    HRESULT Log(const char* method, HRESULT hr) {
        m_log.calls.push_back(std::string(m_name) + "::" + method);
        return hr;
    }

private:
    CallLog& m_log;
    const char* m_name;
};

// The getters leave their out parameters unwritten, here and in the classes below; only the order
// of the calls matters.
class LoggingLumisect final : public Logging<ILumisect> {
public:
    explicit LoggingLumisect(CallLog& log) : Logging(log, "ILumisect") {}
    HRESULT STDMETHODCALLTYPE get_scale(LONG*) override { return Log("get_scale", S_OK); }
    HRESULT STDMETHODCALLTYPE put_scale(LONG) override { return Log("put_scale", S_OK); }
    HRESULT STDMETHODCALLTYPE get_Intensity(LONG*) override { return Log("get_Intensity", S_OK); }
    HRESULT STDMETHODCALLTYPE put_Intensity(LONG) override { return Log("put_Intensity", S_OK); }
};

class LoggingEnable final : public Logging<IEffectEnable> {
public:
    explicit LoggingEnable(CallLog& log) : Logging(log, "IEffectEnable") {}
    HRESULT STDMETHODCALLTYPE SetEnable(DWORD) override { return Log("SetEnable", S_OK); }
    HRESULT STDMETHODCALLTYPE GetEnable(DWORD*) override { return Log("GetEnable", S_OK); }
};

class LoggingMerit final : public Logging<IEffectMerit> {
public:
    explicit LoggingMerit(CallLog& log) : Logging(log, "IEffectMerit") {}
    HRESULT STDMETHODCALLTYPE GetMerit(DWORD*) override { return Log("GetMerit", S_OK); }
};

class LoggingChallenge final : public Logging<IEffectChallenge> {
public:
    explicit LoggingChallenge(CallLog& log) : Logging(log, "IEffectChallenge") {}
    HRESULT STDMETHODCALLTYPE Respond(DWORD, DWORD*, DWORD, DWORD*) override {
        return Log("Respond", S_OK);
    }
};

// The C side calls each slot of its tables in order; a C++ class whose
// methods lie in another order logs other names. ILumisect's order is the
// IDL's, the others' the C tables' (IUnknown's three, then their own).
TEST(PublicHeader, TheCppClassesHaveTheCTablesSlotsAndILumisectTheIdls) {
    CallLog log;
    LoggingLumisect lumisect(log);
    LoggingEnable enable(log);
    LoggingMerit merit(log);
    LoggingChallenge challenge(log);
    // Each object is cast to its interface before it becomes a void*, because the C side treats
    // that address as the place of the interface's table pointer.
    HeaderCallEverySlot(static_cast<ILumisect*>(&lumisect), static_cast<IEffectEnable*>(&enable),
                        static_cast<IEffectMerit*>(&merit),
                        static_cast<IEffectChallenge*>(&challenge));

    std::vector<std::string> expected;
    for (const std::string& method : IdlMethods(ReadIdl()))
        expected.push_back("ILumisect::" + method);
    for (const char* name : {"IEffectEnable", "IEffectMerit", "IEffectChallenge"}) {
        // For these three, kHeaderSlots lists only their own methods, so IUnknown's are seeded
        // here. IEffectEnable then expects QueryInterface, AddRef, Release, SetEnable, GetEnable.
        std::map<int, std::string> own = {{0, "QueryInterface"}, {1, "AddRef"}, {2, "Release"}};
        for (const HeaderSlot* s = kHeaderSlots; s->interfaceName; ++s)
            if (std::string(s->interfaceName) == name)
                own[s->slot] = s->method;
        for (const auto& [slot, method] : own)
            expected.push_back(std::string(name) + "::" + method);
    }
    // One comparison covers names, order and number of calls across the four objects.
    EXPECT_EQ(log.calls, expected);
}

// Through the header's C tables on the module's own object.
TEST(PublicHeader, CallsThroughItsTablesReachTheModule) {
    // Declared before the effect it creates, so that it is destroyed after it.
    lumisect::host::EffectModule module(LUMISECT_MODULE_FILE);
    auto effect = module.CreateEffect();

    void* viaHeader = nullptr;
    ASSERT_EQ(HeaderQueryILumisect(effect.Get(), &viaHeader), 0);
    ASSERT_NE(viaHeader, nullptr);
    // Neither start value is an expected result, and 37 and 26 differ, so a getter that writes
    // nothing or swapped properties would show.
    int32_t got[2] = {-1, -1};
    EXPECT_EQ(HeaderPutThenGet(viaHeader, 37, 26, got), 0);
    EXPECT_EQ(got[0], 37);
    EXPECT_EQ(got[1], 26);

    // Gives back the reference that HeaderQueryILumisect obtained; effect still holds its own.
    HeaderRelease(viaHeader);

    // The same object through lumisect.hpp's classes.
    ILumisect* own = nullptr;
    ASSERT_EQ(effect->QueryInterface(lumisect::ids::IID_ILumisect, reinterpret_cast<void**>(&own)),
              S_OK);
    LONG scale = 0;
    EXPECT_EQ(own->get_scale(&scale), S_OK);
    // The 37 was written through the C table, so reading it here shows that both views reach the
    // same state.
    EXPECT_EQ(scale, 37);
    own->Release();

    IEffectEnable* enable = nullptr;
    ASSERT_EQ(
        effect->QueryInterface(lumisect::ids::IID_IEffectEnable, reinterpret_cast<void**>(&enable)),
        S_OK);
    // Starts at 7 because the expected answer is 0, which a call that wrote nothing would
    // otherwise appear to give.
    uint32_t state = 7;
    EXPECT_EQ(HeaderSetThenGetEnable(enable, 0, &state), 0);
    EXPECT_EQ(state, 0u);
    DWORD ownState = 7;
    EXPECT_EQ(enable->GetEnable(&ownState), S_OK);
    EXPECT_EQ(ownState, 0u);
    enable->Release();
}

} // namespace
