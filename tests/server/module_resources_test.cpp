// The compiled resources of the built DLL, read back through the system's own
// type library loader and resource functions, as a host or marshaller sees them.
#include "effect/guids.h"

#include <gtest/gtest.h>

#if defined(_WIN32) && !defined(LUMISECT_MODULE_PATH)
#error "the tests need the module: LUMISECT_MODULE_PATH is not defined"
#endif
#if defined(_WIN32)

#include <oleauto.h>

#include <string>
#include <string_view>
#include <vector>

namespace lumisect {
namespace {

// One slot of an interface's table: a pointer of the module's bitness.
constexpr SHORT kSlot = sizeof(void*);

// {00020430-0000-0000-C000-000000000046}, the standard OLE library.
constexpr GUID kStdOleLibrary = {
    0x00020430, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The length -1 makes both calls include the terminating zero. For a two-letter text the first
// call returns 3, the second fills three characters, and the resize cuts the string back to 2.
std::wstring Widen(const char* text) {
    std::wstring wide(MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), static_cast<int>(wide.size()));
    wide.resize(wide.size() - 1);
    return wide;
}

// Takes over the caller's BSTR and frees it once the text is copied, so each string may be passed
// here just once. A null BSTR stands for an empty string and reads as one; SysFreeString accepts
// it too.
std::wstring Take(BSTR text) {
    std::wstring copy = text ? text : L"";
    SysFreeString(text);
    return copy;
}

// Opens the type library embedded in the module for each test. The tests reach its entries through
// Entry and follow their references with Resolve.
class ModuleTypeLib : public ::testing::Test {
protected:
    void SetUp() override {
        // REGKIND_NONE loads the library without registering it, so running the tests does not
        // change the registry.
        ASSERT_EQ(LoadTypeLibEx(Widen(LUMISECT_MODULE_PATH).c_str(), REGKIND_NONE, &m_library),
                  S_OK);
    }
    void TearDown() override {
        if (m_library)
            m_library->Release();
    }

    // The caller owns the returned reference and has to release it. A failed lookup is recorded
    // and gives null, so callers assert on the pointer before using it.
    ITypeInfo* Entry(const GUID& guid) {
        ITypeInfo* info = nullptr;
        EXPECT_EQ(m_library->GetTypeInfoOfGuid(guid, &info), S_OK);
        return info;
    }

    ITypeLib* m_library = nullptr;
};

// What an implemented or inherited interface resolves to: its GUID and the
// library (GUID and version) that holds it.
struct ResolvedRef {
    GUID type = {};
    GUID library = {};
    WORD major = 0;
    WORD minor = 0;
    INT implFlags = 0;
};

// Follows the implemented type at index from its reference to the type description, and from there
// to the library that contains it. That library can be another one than info's, as it is for
// IUnknown. What cannot be read stays zero in the result and fails the caller's comparison.
ResolvedRef Resolve(ITypeInfo* info, UINT index) {
    ResolvedRef result;
    HREFTYPE ref = 0;
    ITypeInfo* target = nullptr;
    EXPECT_EQ(info->GetRefTypeOfImplType(index, &ref), S_OK);
    EXPECT_EQ(info->GetImplTypeFlags(index, &result.implFlags), S_OK);
    // The function returns a value, so a fatal assertion cannot be used here. It records the
    // failure and leaves before target, which is not valid, is touched.
    if (info->GetRefTypeInfo(ref, &target) != S_OK) {
        ADD_FAILURE() << "reference " << index << " does not resolve";
        return result;
    }
    TYPEATTR* attr = nullptr;
    if (target->GetTypeAttr(&attr) == S_OK) {
        result.type = attr->guid;
        // The attributes belong to the type description that handed them out. The GUID is copied
        // first because attr is invalid after this call.
        target->ReleaseTypeAttr(attr);
    }
    ITypeLib* library = nullptr;
    UINT position = 0;
    TLIBATTR* libAttr = nullptr;
    if (target->GetContainingTypeLib(&library, &position) == S_OK &&
        library->GetLibAttr(&libAttr) == S_OK) {
        result.library = libAttr->guid;
        result.major = libAttr->wMajorVerNum;
        result.minor = libAttr->wMinorVerNum;
        library->ReleaseTLibAttr(libAttr);
    }
    // Released apart from the block above, because the library may have been obtained even when
    // reading its attributes failed.
    if (library)
        library->Release();
    target->Release();
    return result;
}

TEST_F(ModuleTypeLib, LibraryHoldsExactlyItsThreeEntries) {
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(m_library->GetLibAttr(&attr), S_OK);
    EXPECT_TRUE(GuidEquals(attr->guid, ids::LIBID_ILumisectLib));
    EXPECT_EQ(attr->lcid, 0u);
    // The expected system kind comes from the build, since it depends on the target for which the
    // library was compiled.
    EXPECT_EQ(attr->syskind, static_cast<SYSKIND>(LUMISECT_TYPELIB_SYSKIND));
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    // The disk image flag is masked out and may be set or clear; the remaining flags have to be
    // zero.
    EXPECT_EQ(attr->wLibFlags & ~LIBFLAG_FHASDISKIMAGE, 0);
    m_library->ReleaseTLibAttr(attr);

    BSTR name = nullptr, doc = nullptr, helpFile = nullptr;
    // Index -1 asks for the documentation of the library itself instead of one of its entries.
    ASSERT_EQ(m_library->GetDocumentation(-1, &name, &doc, nullptr, &helpFile), S_OK);
    EXPECT_EQ(Take(name), L"ILumisectLib");
    EXPECT_EQ(Take(doc), L"Lumisect 1.0 Type Library");
    EXPECT_EQ(helpFile, nullptr);
    SysFreeString(helpFile);

    // A local copy of IUnknown, or of a type its methods use, is a fault.
    const wchar_t* expected[] = {L"ILumisect", L"Lumisect", L"LumisectPropPage"};
    // Asserted before the loop, so that the indexes 0 to 2 are valid and an extra entry cannot go
    // unnoticed.
    ASSERT_EQ(m_library->GetTypeInfoCount(), 3u);
    for (UINT i = 0; i < 3; ++i) {
        BSTR entry = nullptr;
        ASSERT_EQ(m_library->GetDocumentation(i, &entry, nullptr, nullptr, nullptr), S_OK);
        EXPECT_EQ(Take(entry), expected[i]) << "entry " << i;
    }
}

TEST_F(ModuleTypeLib, ILumisectMethodsFollowTheThreeOfIUnknown) {
    ITypeInfo* info = Entry(ids::IID_ILumisect);
    ASSERT_NE(info, nullptr);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
    EXPECT_EQ(attr->wTypeFlags, 0) << "neither dual nor for automation";
    // Seven slots are the three of IUnknown and the four declared here: 56 bytes in a 64-bit
    // module, 28 in a 32-bit one. The function count below covers just the four.
    EXPECT_EQ(attr->cbSizeVft, 7 * kSlot);
    EXPECT_EQ(attr->cFuncs, 4);
    EXPECT_EQ(attr->cImplTypes, 1);
    EXPECT_EQ(attr->wMajorVerNum, 0);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    info->ReleaseTypeAttr(attr);
    BSTR doc = nullptr;
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, nullptr, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(Take(doc), L"ILumisect Interface");

    // The base has to resolve to IUnknown in the standard OLE library, version 2.0, and not to a
    // copy with the same GUID held in this library.
    const ResolvedRef base = Resolve(info, 0);
    EXPECT_TRUE(GuidEquals(base.type, ids::IID_IUnknown));
    EXPECT_TRUE(GuidEquals(base.library, kStdOleLibrary));
    EXPECT_EQ(base.major, 2);
    EXPECT_EQ(base.minor, 0);

    struct Method {
        const wchar_t* name;
        INVOKEKIND kind;
        MEMBERID id;
        SHORT offset;
        const wchar_t* help;
        VARTYPE param;
        USHORT paramFlags;
    };
    // A getter and its setter share one name and member id and differ in kind and slot. The slots
    // begin at 3, after those of IUnknown, so a 64-bit module has the offsets 24, 32, 40 and 48.
    const Method methods[] = {
        {L"scale", INVOKE_PROPERTYGET, 1, 3 * kSlot, L"property scale", VT_PTR,
         PARAMFLAG_FOUT | PARAMFLAG_FRETVAL},
        {L"scale", INVOKE_PROPERTYPUT, 1, 4 * kSlot, L"property scale", VT_I4, PARAMFLAG_FIN},
        {L"Intensity", INVOKE_PROPERTYGET, 2, 5 * kSlot, L"property Intensity", VT_PTR,
         PARAMFLAG_FOUT | PARAMFLAG_FRETVAL},
        {L"Intensity", INVOKE_PROPERTYPUT, 2, 6 * kSlot, L"property Intensity", VT_I4,
         PARAMFLAG_FIN},
    };
    for (UINT i = 0; i < 4; ++i) {
        SCOPED_TRACE(testing::Message() << "function " << i);
        const Method& want = methods[i];
        FUNCDESC* func = nullptr;
        ASSERT_EQ(info->GetFuncDesc(i, &func), S_OK);
        EXPECT_EQ(func->memid, want.id);
        EXPECT_EQ(func->invkind, want.kind);
        EXPECT_EQ(func->oVft, want.offset);
        EXPECT_EQ(func->funckind, FUNC_PUREVIRTUAL);
        EXPECT_EQ(func->callconv, CC_STDCALL);
        EXPECT_EQ(func->elemdescFunc.tdesc.vt, VT_HRESULT);
        ASSERT_EQ(func->cParams, 1);
        const ELEMDESC& param = func->lprgelemdescParam[0];
        EXPECT_EQ(param.tdesc.vt, want.param);
        // A getter's parameter is a pointer, so the type behind it is checked too. Reading it has
        // to come before ReleaseFuncDesc, which gives up the memory it lies in.
        if (want.param == VT_PTR) {
            EXPECT_EQ(param.tdesc.lptdesc->vt, VT_I4);
        }
        EXPECT_EQ(param.paramdesc.wParamFlags, want.paramFlags);
        info->ReleaseFuncDesc(func);

        BSTR name = nullptr, help = nullptr;
        // Starts at 1 so that the zero expected below must have been written by the call.
        DWORD context = 1;
        // Documentation is looked up by member id, not by function index, so both functions of a
        // property lead to the same name and help text.
        ASSERT_EQ(info->GetDocumentation(want.id, &name, &help, &context, nullptr), S_OK);
        EXPECT_EQ(Take(name), want.name);
        EXPECT_EQ(Take(help), want.help);
        EXPECT_EQ(context, 0u);
    }
    info->Release();
}

// Both classes have a single interface, marked as the default. Lumisect names ILumisect from this
// library, while the property page class names just IUnknown from the standard OLE library, hence
// the expected major versions 1 and 2.
TEST_F(ModuleTypeLib, ClassesNameTheirDefaultInterface) {
    struct Class {
        GUID clsid;
        const wchar_t* name;
        const wchar_t* help;
        GUID iface;
        GUID library;
        WORD major;
    };
    const Class classes[] = {
        {ids::CLSID_Lumisect, L"Lumisect", L"Lumisect Class", ids::IID_ILumisect,
         ids::LIBID_ILumisectLib, 1},
        {ids::CLSID_LumisectPropPage, L"LumisectPropPage", L"LumisectPropPage Class",
         ids::IID_IUnknown, kStdOleLibrary, 2},
    };
    for (const Class& want : classes) {
        // The distance from the start of the array gives the index of the failing row.
        SCOPED_TRACE(testing::Message() << "class " << (&want - classes));
        ITypeInfo* info = Entry(want.clsid);
        ASSERT_NE(info, nullptr);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        EXPECT_EQ(attr->typekind, TKIND_COCLASS);
        // Compared for equality, so a further flag such as hidden or licensed would fail as well.
        EXPECT_EQ(attr->wTypeFlags, TYPEFLAG_FCANCREATE);
        EXPECT_EQ(attr->cImplTypes, 1);
        EXPECT_EQ(attr->wMajorVerNum, 0);
        info->ReleaseTypeAttr(attr);
        BSTR name = nullptr, help = nullptr;
        ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, &help, nullptr, nullptr), S_OK);
        EXPECT_EQ(Take(name), want.name);
        EXPECT_EQ(Take(help), want.help);

        const ResolvedRef iface = Resolve(info, 0);
        EXPECT_EQ(iface.implFlags, IMPLTYPEFLAG_FDEFAULT);
        EXPECT_TRUE(GuidEquals(iface.type, want.iface));
        EXPECT_TRUE(GuidEquals(iface.library, want.library));
        EXPECT_EQ(iface.major, want.major);
        info->Release();
    }
}

// Resource bytes of the module, loaded as data so that nothing in it runs.
class ModuleResources : public ::testing::Test {
protected:
    void SetUp() override {
        m_module = LoadLibraryExA(LUMISECT_MODULE_PATH, nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(m_module, nullptr);
    }
    void TearDown() override {
        if (m_module)
            FreeLibrary(m_module);
    }

    // Copies the resource out, so the result does not depend on the module staying loaded. A
    // missing resource gives an empty vector, which the caller has to tell apart from real data.
    std::vector<BYTE> Bytes(LPCSTR type, LPCSTR name) {
        HRSRC found =
            FindResourceExA(m_module, type, name, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
        if (!found)
            return {};
        HGLOBAL loaded = LoadResource(m_module, found);
        // LockResource only returns an address inside the mapped module, so there is nothing to
        // unlock or free.
        const BYTE* data = static_cast<const BYTE*>(LockResource(loaded));
        return data ? std::vector<BYTE>(data, data + SizeofResource(m_module, found))
                    : std::vector<BYTE>();
    }

    HMODULE m_module = nullptr;
};

// Walks a dialog template in memory. Wide strings and ordinals are read as
// the raw WORDs they are stored as.
class TemplateReader {
public:
    // Keeps a reference to the bytes and not a copy, so the vector has to outlive the reader.
    explicit TemplateReader(const std::vector<BYTE>& bytes) : m_bytes(bytes) {}

    bool Failed() const { return m_failed; }
    size_t Offset() const { return m_offset; }

    // The low word is stored first. Reading it in its own statement fixes the order of the two
    // reads, which a single expression would leave open. The words 0x0040 and 0x4000 give
    // 0x40000040.
    DWORD Dword() {
        const DWORD low = Word();
        return low | static_cast<DWORD>(Word()) << 16;
    }
    WORD Word() {
        // Reading past the end marks the reader as failed, returns zero and leaves the offset
        // alone. Callers can go on reading and ask Failed once at the end.
        if (m_offset + 2 > m_bytes.size()) {
            m_failed = true;
            return 0;
        }
        // The low byte comes first, so the bytes 0x34 and 0x12 give 0x1234. Joining bytes also
        // avoids any alignment demand on the buffer.
        const WORD value = static_cast<WORD>(m_bytes[m_offset] | m_bytes[m_offset + 1] << 8);
        m_offset += 2;
        return value;
    }
    // A string or an ordinal field: the words up to and including the zero,
    // or 0xFFFF and the ordinal.
    std::vector<WORD> Field() {
        std::vector<WORD> words{Word()};
        // An ordinal field has a fixed length of two words and no terminating zero, so searching
        // for one would run into the next field.
        if (words[0] == 0xFFFF) {
            words.push_back(Word());
            return words;
        }
        // Truncated data cannot keep this loop going, because Word then returns the zero that ends
        // it.
        while (!m_failed && words.back() != 0)
            words.push_back(Word());
        return words;
    }
    // Rounds up to a multiple of four counted from the start of the template: 42 becomes 44, and
    // 44 stays.
    void AlignDword() { m_offset = (m_offset + 3) & ~size_t{3}; }

private:
    const std::vector<BYTE>& m_bytes;
    size_t m_offset = 0;
    bool m_failed = false;
};

// Builds the words that Field returns for a string, the closing zero included: "Scale" gives six
// words and an empty text gives one.
std::vector<WORD> Text(std::u16string_view text) {
    std::vector<WORD> words(text.begin(), text.end());
    words.push_back(0);
    return words;
}

// Builds the words that Field returns for an ordinal, with the 0xFFFF mark in front.
std::vector<WORD> Ordinal(WORD atom) {
    return {0xFFFF, atom};
}

TEST_F(ModuleResources, PropertyPageDialogIsStoredExactly) {
    const std::vector<BYTE> bytes = Bytes(MAKEINTRESOURCEA(5), MAKEINTRESOURCEA(108));
    ASSERT_FALSE(bytes.empty()) << "dialog 108, language 1033";
    TemplateReader read(bytes);

    // An extended template begins with the words 1 and 0xFFFF, so its first four bytes would read
    // 0xFFFF0001 and fail here.
    EXPECT_EQ(read.Dword(), 0x40000040u) << "style (a plain template, not the extended form)";
    EXPECT_EQ(read.Dword(), 0u) << "extended style";
    const WORD count = read.Word();
    ASSERT_EQ(count, 4);
    // Initialisers in braces are evaluated from left to right, so the four reads keep the stored
    // order x, y, width, height.
    const WORD frame[] = {read.Word(), read.Word(), read.Word(), read.Word()};
    EXPECT_EQ(std::vector<WORD>(frame, frame + 4), (std::vector<WORD>{0, 0, 187, 107}));
    EXPECT_EQ(read.Field(), Text(u"")) << "menu";
    EXPECT_EQ(read.Field(), Text(u"")) << "class";
    EXPECT_EQ(read.Field(), Text(u"")) << "caption";
    // The font size and face name are stored only when the style has the bit 0x40, as this one
    // does. Without it the controls would follow the caption directly.
    EXPECT_EQ(read.Word(), 8) << "font size";
    EXPECT_EQ(read.Field(), Text(u"MS Shell Dlg"));

    struct Control {
        DWORD style;
        SHORT x, y, cx, cy;
        WORD id;
        std::vector<WORD> windowClass;
        std::vector<WORD> text;
    };
    const Control controls[] = {
        {0x50020002, 0, 11, 48, 15, 0xFFFF, Ordinal(0x0082), Text(u"Scale")},
        {0x50010001, 65, 5, 100, 21, 202, Text(u"msctls_trackbar32"), Text(u"Slider1")},
        {0x50020002, 0, 47, 48, 15, 0xFFFF, Ordinal(0x0082), Text(u"Intensity")},
        {0x50010001, 65, 41, 100, 21, 205, Text(u"msctls_trackbar32"), Text(u"Slider1")},
    };
    for (const Control& want : controls) {
        SCOPED_TRACE(testing::Message() << "control " << (&want - controls));
        // Each control starts on a four-byte boundary, but the fields before it are made of
        // two-byte words and can end halfway between.
        read.AlignDword();
        EXPECT_EQ(read.Dword(), want.style);
        EXPECT_EQ(read.Dword(), 0u) << "extended style";
        // Positions and sizes are signed in the template, so the raw word is converted before it
        // is compared.
        EXPECT_EQ(static_cast<SHORT>(read.Word()), want.x);
        EXPECT_EQ(static_cast<SHORT>(read.Word()), want.y);
        EXPECT_EQ(static_cast<SHORT>(read.Word()), want.cx);
        EXPECT_EQ(static_cast<SHORT>(read.Word()), want.cy);
        EXPECT_EQ(read.Word(), want.id);
        EXPECT_EQ(read.Field(), want.windowClass) << "class name, case included";
        EXPECT_EQ(read.Field(), want.text);
        // Zero means that no creation data follows, so the next control begins after alignment.
        EXPECT_EQ(read.Word(), 0) << "creation data";
    }
    // Needed besides the comparisons, because a read past the end returns zero and would satisfy
    // the fields that are expected to be zero.
    EXPECT_FALSE(read.Failed()) << "template ends early";
    EXPECT_EQ(read.Offset(), bytes.size()) << "nothing after the last control";
}

} // namespace
} // namespace lumisect

#endif
