// Deliberate faults that prove a sanitizer build is live: scripts/check-sanitize runs each one and
// expects the sanitizer's report and a failed exit. Never part of the normal test run.
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

int heap_overflow() {
  std::vector<int> v(4);
  volatile int* p = v.data();
  return p[4];  // one past the end
}

int signed_overflow(int big) {
  return big + 1;  // undefined for INT_MAX
}

int data_race() {
  int counter = 0;
  std::thread a([&] {
    for (int i = 0; i < 100000; ++i) ++counter;
  });
  std::thread b([&] {
    for (int i = 0; i < 100000; ++i) ++counter;
  });
  a.join();
  b.join();
  return counter;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sanitizer_probe heap|overflow|race\n");
    return 2;
  }
  if (!std::strcmp(argv[1], "heap")) return heap_overflow() == 12345;
  if (!std::strcmp(argv[1], "overflow")) return signed_overflow(argc > 2 ? 0 : 2147483647) == 0;
  if (!std::strcmp(argv[1], "race")) return data_race() == 0;
  return 2;
}
