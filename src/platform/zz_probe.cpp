/*
 * Adds two integers on a worker thread, joined before returning.
 */
#include <mutex>
#include <thread>
int zz_probe_add(int a, int b) {
    static std::mutex m;
    int r = 0;
    std::thread t([&] { std::lock_guard<std::mutex> g(m); r = a + b; });
    t.join();
    return r;
}
