// The module's lock count, the cached class object and its reference rules.
#include "server/class_factory.h"
#include "support/alloc_failure.h"
#include "support/com_fixtures.h"

#include <thread>
#include <vector>

namespace lumisect {
namespace {

using ClassObject = testing::LoadedModule;

// A factory pointer held outside raises the lock count to 1, which turns ModuleCanUnloadNow to
// S_FALSE. The object map's own reference does not count as a lock, so the module may unload while
// the class object is still cached.
TEST_F(ClassObject, UnloadAllowedExactlyWhileNobodyOutsideHoldsIt) {
    EXPECT_EQ(ModuleCanUnloadNow(), S_OK);
    IClassFactory* factory = GetFactory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(ModuleCanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->Release(), 1u); // the object map's reference remains
    EXPECT_EQ(ModuleCanUnloadNow(), S_OK);

    // Still cached: the next caller gets the same object.
    IClassFactory* again = GetFactory();
    // Comparing with the released pointer works because the map's reference keeps that object
    // alive between the two calls.
    EXPECT_EQ(again, factory);
    again->Release();
    EXPECT_EQ(LockCount(), 0);
}

// The reference count follows single holders, while the lock count moves just when the first
// outside holder arrives and when the last one leaves.
TEST_F(ClassObject, SeveralHoldersCountAsOneLock) {
    IClassFactory* first = GetFactory();
    IUnknown* second = nullptr;
    ASSERT_EQ(ModuleGetClassObject(ids::CLSID_Lumisect, ids::IID_IUnknown,
                                   reinterpret_cast<void**>(&second)),
              S_OK);
    EXPECT_EQ(static_cast<void*>(second), static_cast<void*>(first));
    // Three references are the map's, first and second. The lock count beside it stays 1, not 2.
    EXPECT_EQ(static_cast<ClassFactory*>(first)->m_refCount, 3);
    EXPECT_EQ(LockCount(), 1);
    // This drops the count from 3 to 2, so one outsider remains and the lock stays. The next
    // release takes it to 1, the map's own, and gives up the lock.
    first->Release();
    EXPECT_EQ(LockCount(), 1);
    second->Release();
    EXPECT_EQ(LockCount(), 0);
}

TEST_F(ClassObject, LockServerIsUnpaired) {
    IClassFactory* factory = GetFactory();
    // Letting go first removes the factory's own lock, so the steps below start from zero. The
    // pointer stays usable through the map's reference.
    factory->Release();
    struct Step {
        BOOL lock;
        LONG lockCount;
        HRESULT canUnload;
    };
    // The running count goes 1, 2, 1, 0, -1. The last row shows that unloading needs a count of
    // exactly zero, since -1 is answered with S_FALSE as well.
    const Step steps[] = {
        {TRUE, 1, S_FALSE}, {TRUE, 2, S_FALSE},   {FALSE, 1, S_FALSE},
        {FALSE, 0, S_OK},   {FALSE, -1, S_FALSE}, // a surplus unlock goes below zero
    };
    for (const Step& s : steps) {
        EXPECT_EQ(factory->LockServer(s.lock), S_OK);
        EXPECT_EQ(LockCount(), s.lockCount);
        EXPECT_EQ(ModuleCanUnloadNow(), s.canUnload);
    }
}

TEST_F(ClassObject, GetClassObjectRefusals) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(ModuleGetClassObject(ids::CLSID_Lumisect, ids::IID_IClassFactory, nullptr),
              E_POINTER);

    struct Case {
        const char* what;
        const CLSID* clsid;
        const IID* iid;
        HRESULT expected;
    };
    const Case cases[] = {
        {"unknown class", &ids::IID_IMediaObject, &ids::IID_IClassFactory,
         CLASS_E_CLASSNOTAVAILABLE},
        {"property page class is not served", &ids::CLSID_LumisectPropPage, &ids::IID_IClassFactory,
         CLASS_E_CLASSNOTAVAILABLE},
        {"class object offers only IUnknown and IClassFactory", &ids::CLSID_Lumisect,
         &ids::IID_IMediaObject, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        // A non-null start value makes the null check below meaningful: the refused call itself
        // has to clear the pointer.
        out = reinterpret_cast<void*>(1);
        EXPECT_EQ(ModuleGetClassObject(*c.clsid, *c.iid, &out), c.expected) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
    }
    // The refused IID left the class object made and cached, held only by the map.
    ASSERT_NE(Module().objectMap[0].classObject, nullptr);
    // A count of 1 shows that the refused interface query left no reference behind, which is also
    // why the lock count is zero.
    EXPECT_EQ(
        static_cast<ClassFactory*>(static_cast<IClassFactory*>(Module().objectMap[0].classObject))
            ->m_refCount,
        1);
    EXPECT_EQ(LockCount(), 0);
}

TEST_F(ClassObject, AllocationFailureIsRetriedByTheNextCall) {
    void* out = reinterpret_cast<void*>(1);
    {
        // The failure is armed for the first allocation and confined to this block, so GetFactory
        // below allocates normally.
        testing::ScopedAllocationFailure fail(1);
        EXPECT_EQ(ModuleGetClassObject(ids::CLSID_Lumisect, ids::IID_IClassFactory, &out),
                  E_OUTOFMEMORY);
    }
    EXPECT_EQ(out, nullptr);
    // An empty slot means that the failed attempt was not cached, which lets the next call create
    // the object.
    EXPECT_EQ(Module().objectMap[0].classObject, nullptr);
    IClassFactory* factory = GetFactory();
    ASSERT_NE(factory, nullptr);
    factory->Release();
}

TEST_F(ClassObject, FirstCallersOnSeveralThreadsShareOneObject) {
    constexpr int kThreads = 8;
    // The vector has its full size before a thread starts, so no element moves and each thread
    // writes to its own slot without a lock.
    std::vector<IClassFactory*> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&got, i] {
            ModuleGetClassObject(ids::CLSID_Lumisect, ids::IID_IClassFactory,
                                 reinterpret_cast<void**>(&got[i]));
        });
    // Joining comes before the slots are read, so the writes of the threads are complete and
    // visible here.
    for (auto& t : threads)
        t.join();
    for (IClassFactory* f : got)
        EXPECT_EQ(f, got[0]);
    // Eight callers and the map give 9 references to one object; a second object made in a race
    // would split them.
    EXPECT_EQ(static_cast<ClassFactory*>(got[0])->m_refCount, kThreads + 1);
    EXPECT_EQ(LockCount(), 1);
    for (IClassFactory* f : got)
        f->Release();
    EXPECT_EQ(LockCount(), 0);
}

} // namespace
} // namespace lumisect
