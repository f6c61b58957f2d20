// The request plaintext (the payload's compact and canonical texts) must not be left behind in
// memory the writers free while their buffers grow. Every sized delete of this test binary is
// watched while a check runs; a freed block still holding the marker is a leaked copy.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "velmora/vrim_e2e/request.hpp"
#include "velmora/vrim_envelope/canonical.hpp"

namespace {

constexpr std::string_view kMarker = "PLAINTEXT-MARKER";
std::atomic<bool> watching{false};
std::atomic<int> leaked_copies{0};

void inspect(void* p, std::size_t n) {
  if (!watching.load(std::memory_order_relaxed) || !p || n < kMarker.size()) return;
  if (std::string_view(static_cast<const char*>(p), n).find(kMarker) != std::string_view::npos) ++leaked_copies;
}

}  // namespace

void operator delete(void* p, std::size_t n) noexcept {
  inspect(p, n);
  std::free(p);
}
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }

TEST(PlaintextCopies, GrowingWritersWipeWhatTheyLeave) {
  // Many members and long strings: the buffers reallocate many times over.
  velmora::vrim_envelope::Value payload = velmora::vrim_envelope::Value::object();
  for (int i = 0; i < 64; ++i)
    payload["m" + std::to_string(i)] = std::string(kMarker) + std::string(static_cast<size_t>(i) * 37, 'x');

  leaked_copies = 0;
  watching = true;
  auto compact = velmora::vrim_e2e::compact_json(payload);
  watching = false;
  ASSERT_TRUE(compact);
  EXPECT_EQ(leaked_copies.load(), 0) << "compact text";

  watching = true;
  auto hash = velmora::vrim_envelope::canonical::payload_hash(payload);
  watching = false;
  ASSERT_TRUE(hash);
  EXPECT_EQ(leaked_copies.load(), 0) << "canonical text";
  EXPECT_NE(compact->find(kMarker), std::string::npos);  // the marker was there to be copied
}
