// Creation of effect objects in both forms, their interface table, identity
// and reference counts, and what creation and teardown do to the lock count.
#include "server/object_forms.h"
#include "support/alloc_failure.h"
#include "support/com_fixtures.h"
#include "support/media_buffer.h"
#include "support/registry_helpers.h"

#include <array>

namespace lumisect {
namespace {

using testing::OuterUnknown;

// The identity test uses this list both as source and as target, which gives 81 pairs, those of an
// interface with itself included.
const std::array<const IID*, 9> kInterfaces = {
    &ids::IID_ILumisect,     &ids::IID_IMediaObject,          &ids::IID_IMediaObjectInPlace,
    &ids::IID_IEffectEnable, &ids::IID_ISpecifyPropertyPages, &ids::IID_IMediaParamInfo,
    &ids::IID_IMediaParams,  &ids::IID_IEffectChallenge,      &ids::IID_IEffectMerit,
};

// Holds the factory for the whole test and notes the lock count after taking it. Tests compare
// with base, so an object alive shows as base + 1 whatever the factory hold adds.
class ServerObject : public testing::LoadedModule {
protected:
    void SetUp() override {
        LoadedModule::SetUp();
        factory = GetFactory();
        ASSERT_NE(factory, nullptr);
        base = LockCount(); // the factory hold
    }
    void TearDown() override {
        if (factory)
            factory->Release();
        // With the factory released nothing may be left, so a test that leaks an object or a lock
        // fails here.
        EXPECT_EQ(LockCount(), 0);
        LoadedModule::TearDown();
    }

    // The caller owns the one reference returned. A failed creation is recorded and gives null.
    template <typename I> I* Create(const IID& iid) {
        I* out = nullptr;
        EXPECT_EQ(factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(&out)), S_OK);
        return out;
    }

    // A successful query adds a reference, so each call has to be matched by a Release on the
    // returned pointer.
    static IUnknown* Query(IUnknown* from, const IID& iid) {
        IUnknown* out = nullptr;
        EXPECT_EQ(from->QueryInterface(iid, reinterpret_cast<void**>(&out)), S_OK);
        return out;
    }

    IClassFactory* factory = nullptr;
    LONG base = 0;
};

TEST_F(ServerObject, StandaloneIdentityAcrossAllNineInterfaces) {
    auto* effect = Create<IUnknown>(ids::IID_IUnknown);
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(LockCount(), base + 1);

    auto* asLumisect = Query(effect, ids::IID_ILumisect);
    EXPECT_EQ(asLumisect, effect) << "IUnknown is the ILumisect pointer";
    asLumisect->Release();

    for (const IID* from : kInterfaces) {
        IUnknown* source = Query(effect, *from);
        ASSERT_NE(source, nullptr);
        IUnknown* identity = Query(source, ids::IID_IUnknown);
        EXPECT_EQ(identity, effect);
        identity->Release();
        for (const IID* to : kInterfaces) {
            // AddRef returns the new count, so one less is the count before it, and the Release
            // restores that. With effect and source held, before is 2; the query makes it 3 and
            // the AddRef on target returns 4, which is before + 2. This works because the
            // interfaces share one count.
            const ULONG before = source->AddRef() - 1;
            source->Release();
            IUnknown* target = Query(source, *to);
            ASSERT_NE(target, nullptr);
            EXPECT_EQ(target->AddRef(), before + 2) << "one reference added";
            target->Release();
            // The same interface asked twice is the same pointer.
            IUnknown* again = Query(target, *to);
            EXPECT_EQ(again, target);
            again->Release();
            target->Release();
        }
        source->Release();
    }
    EXPECT_EQ(effect->Release(), 0u);
    EXPECT_EQ(LockCount(), base);
}

TEST_F(ServerObject, StandaloneRefusals) {
    auto* effect = Create<IUnknown>(ids::IID_IMediaObject);
    ASSERT_NE(effect, nullptr);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(effect->QueryInterface(ids::IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(effect->QueryInterface(ids::IID_IMediaObject, nullptr), E_POINTER);
    EXPECT_EQ(effect->AddRef(), 2u) << "count unchanged by the refusals";
    // Two releases are due: one for the reference from creation and one for the AddRef that read
    // the count.
    effect->Release();
    effect->Release();
}

TEST_F(ServerObject, CreationRefusals) {
    OuterUnknown outer;
    struct Case {
        const char* what;
        IUnknown* outer;
        const IID* iid;
        HRESULT expected;
    };
    const Case cases[] = {
        {"interface not offered: made, loaded, stored back, destroyed", nullptr,
         &ids::IID_IClassFactory, E_NOINTERFACE},
        {"aggregation asks for anything but IUnknown", &outer, &ids::IID_IMediaObject,
         CLASS_E_NOAGGREGATION},
    };
    // Each refusal has to clear the out pointer and bring the lock count back to base, including
    // the first case, where an object was made before the query failed.
    for (const Case& c : cases) {
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(factory->CreateInstance(c.outer, *c.iid, &out), c.expected) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        EXPECT_EQ(LockCount(), base) << c.what;
    }
    EXPECT_EQ(outer.refs, 1) << "the outer was never touched";
    EXPECT_EQ(outer.queries, 0);
    EXPECT_EQ(factory->CreateInstance(nullptr, ids::IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(ServerObject, AggregatedDelegatesToTheOuter) {
    OuterUnknown outer;
    outer.answers = &ids::IID_IMediaObject;
    IUnknown* inner = nullptr;
    ASSERT_EQ(factory->CreateInstance(&outer, ids::IID_IUnknown, reinterpret_cast<void**>(&inner)),
              S_OK);
    outer.inner = inner;
    EXPECT_EQ(outer.refs, 1) << "the contained effect holds no reference on the outer";
    EXPECT_EQ(LockCount(), base + 1);
    // The inner unknown is the aggregate object itself, so the cast gives access to its own count
    // and to the contained effect.
    auto* aggregate = static_cast<AggregatedObject*>(inner);
    EXPECT_EQ(aggregate->m_refCount, 1);
    EXPECT_EQ(aggregate->m_contained.m_outer, &outer);

    // The inner unknown answers IUnknown with itself.
    IUnknown* self = Query(inner, ids::IID_IUnknown);
    EXPECT_EQ(self, inner);
    // IUnknown asked of the inner unknown counts on the aggregate and leaves the outer's count
    // alone.
    EXPECT_EQ(aggregate->m_refCount, 2);
    self->Release();

    // Interfaces got through the inner unknown count on the outer.
    auto* media = Query(inner, ids::IID_IMediaObject);
    // The outer goes from 1 to 2 while the aggregate stays at 1, because the returned interface
    // passes its reference on to the outer.
    EXPECT_EQ(outer.refs, 2);
    EXPECT_EQ(aggregate->m_refCount, 1);

    // Identity is the outer's.
    IUnknown* identity = Query(media, ids::IID_IUnknown);
    EXPECT_EQ(identity, &outer);
    identity->Release();

    // The outer refuses IMediaParams; the effect still offers it.
    auto* params = Query(media, ids::IID_IMediaParams);
    EXPECT_NE(params, nullptr);
    // The three are the outer's own reference, media and params. Although the effect answered this
    // query, the reference went to the outer.
    EXPECT_EQ(outer.refs, 3);
    params->Release();
    media->Release();
    EXPECT_EQ(outer.refs, 1);

    // An IID that neither has.
    void* out = reinterpret_cast<void*>(1);
    // The released media pointer can still be called: its Release lowered the outer's count, while
    // the effect lives as long as inner is held.
    EXPECT_EQ(media->QueryInterface(ids::IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);

    // This is the aggregate's last reference and destroys the contained effect, so media and
    // params may not be used after it.
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(LockCount(), base);
    EXPECT_EQ(outer.refs, 1);
}

// Fails the first allocation, then the second and so on, in both the standalone and the aggregated
// form, until creation finishes before the chosen allocation is reached. If a form made three
// allocations and needed them all, n = 1 to 3 would fail and n = 4 would end the loop.
TEST_F(ServerObject, OutOfMemoryAtAnyAllocationLeavesLockCount) {
    OuterUnknown outer;
    for (IUnknown* form : {static_cast<IUnknown*>(nullptr), static_cast<IUnknown*>(&outer)}) {
        bool created = false;
        int failures = 0;
        for (int n = 1; n < 64 && !created; ++n) {
            IUnknown* object = nullptr;
            HRESULT hr;
            bool reached;
            {
                testing::ScopedAllocationFailure fail(n);
                hr = factory->CreateInstance(form, ids::IID_IUnknown,
                                             reinterpret_cast<void**>(&object));
                // Read inside the block, while the failure is still armed. A failure no longer
                // pending means that the chosen allocation was attempted.
                reached = !testing::AllocationFailurePending();
            }
            // Creation either fails cleanly or copes without that allocation.
            if (hr == S_OK) {
                ASSERT_NE(object, nullptr);
                EXPECT_EQ(LockCount(), base + 1);
                object->Release();
            } else {
                ++failures;
                EXPECT_EQ(hr, E_OUTOFMEMORY) << "allocation " << n;
                EXPECT_EQ(object, nullptr);
            }
            EXPECT_EQ(LockCount(), base) << "allocation " << n;
            // Success alone does not end the loop. If the allocation did fail and creation coped
            // without it, later allocations are still to be tried.
            created = !reached;
        }
        // Stays false when the loop gives up at 64 without one undisturbed creation.
        EXPECT_TRUE(created);
        // The object, its parameter table and its key path.
        EXPECT_GE(failures, 3);
    }
}

} // namespace
} // namespace lumisect

namespace lumisect {
namespace {

TEST_F(ServerObject, TeardownStoresSettingsWhileTheModuleIsStillCounted) {
    for (bool aggregated : {false, true}) {
        testing::OuterUnknown outer;
        IUnknown* object = nullptr;
        ASSERT_EQ(factory->CreateInstance(aggregated ? &outer : nullptr, ids::IID_IUnknown,
                                          reinterpret_cast<void**>(&object)),
                  S_OK);
        // Each form needs its own way back to the effect. The aggregate contains it as a member.
        // The standalone object's IUnknown is its ILumisect pointer, so the cast goes through that
        // base first.
        Lumisect* effect =
            aggregated
                ? static_cast<Lumisect*>(&static_cast<AggregatedObject*>(object)->m_contained)
                : static_cast<StandaloneObject*>(static_cast<ILumisect*>(object));
        ASSERT_EQ(effect->put_scale(37), S_OK);
        // A held input whose release notes the module's lock count at that moment.
        testing::TestBuffer held(0);
        // No real lock count here comes near -100, so this value surviving would show that the
        // callback did not run.
        LONG lockCountAtRelease = -100;
        held.OnRelease([&](LONG) { lockCountAtRelease = Module().lockCount; });
        // The effect releases its held buffer at teardown, and the plain assignment below adds no
        // reference, so one is taken for it here. The count goes from 1 to 2 and back to 1.
        held.AddRef();
        effect->m_heldBuffer = &held;
        // The last release runs the whole teardown before it returns, so the checks below see its
        // finished result.
        EXPECT_EQ(object->Release(), 0u);
        EXPECT_EQ(held.RefCount(), 1) << "the held input was let go";
        EXPECT_EQ(lockCountAtRelease, base + 1) << "before the module count dropped";
        EXPECT_EQ(LockCount(), base);
        // The value 37 was set just on the object, so finding it in the registry shows that
        // teardown wrote it.
        EXPECT_EQ(testing::GetDword(HKEY_CURRENT_USER, testing::EffectKeyPath(), "Scale"), 37u);
    }
}

} // namespace
} // namespace lumisect
