// Benchmarks make effect objects, which open their settings key: keep them off
// the user's own store with a scratch store of the run's own, removed at exit.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

struct ScratchStore {
    std::string path;
    ScratchStore() {
        const char* tmp = std::getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumisect-bench-" +
               std::to_string(::getpid()) + ".reg";
        ::setenv("LUMISECT_REGISTRY", path.c_str(), 1);
    }
    ~ScratchStore() {
        std::remove(path.c_str());
        std::remove((path + ".lock").c_str());
    }
};

const ScratchStore g_store;

} // namespace
