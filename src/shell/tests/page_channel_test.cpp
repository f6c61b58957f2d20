// The program's end of the page channel: records framed and written in order, a page that reads
// slowly holding a sender back, and a page that left failing the senders.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "shell/page_channel.hpp"

using namespace velmora::shell;

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

struct Pair {
  int page = -1;
  PageChannel* channel = nullptr;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    page = fds[0];
    channel = new PageChannel(fds[1]);
  }
  ~Pair() {
    delete channel;
    if (page >= 0) ::close(page);
  }
  // Reads n bytes from the page's end (fewer when nothing more comes for two seconds).
  std::string read(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      pollfd p{page, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) break;
      const ssize_t r = ::read(page, out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
};

std::string record(char kind, const std::string& payload) {
  std::string head(1, kind);
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) head += static_cast<char>((n >> (8 * i)) & 0xff);
  return head + kToken + payload;
}

}  // namespace

TEST(PageChannel, RecordsArriveFramedAndInOrder) {
  Pair p;
  const std::string big(0x012345, 'x');
  EXPECT_TRUE(p.channel->send('C', kToken, "h\xc3\xa9llo"));
  EXPECT_TRUE(p.channel->send('J', kToken, R"({"type":"done"})"));
  EXPECT_TRUE(p.channel->send('R', kToken, big));
  EXPECT_TRUE(p.channel->send('E', kToken, ""));
  const std::string want = record('C', "h\xc3\xa9llo") + record('J', R"({"type":"done"})") + record('R', big) + record('E', "");
  EXPECT_EQ(p.read(want.size()), want);
  // The length is four bytes, little endian.
  EXPECT_EQ(record('R', big).substr(0, 5), std::string("R\x45\x23\x01\0", 5));
  // A body's name is always a token.
  EXPECT_FALSE(p.channel->send('E', "short", ""));
}

TEST(PageChannel, ARecordTheSocketTakesInPartGoesOnWholeAndInOrder) {
  // Nothing is read until all are sent: the first records go straight into the socket, one only
  // in part once it is full, the rest wait in the queue; the page still reads them whole, in order.
  Pair p;
  std::string want;
  for (int i = 0; i < 60; ++i) {
    const std::string payload(200 * 1024 + i, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(p.channel->send('C', kToken, payload));
    want += record('C', payload);
  }
  EXPECT_EQ(p.read(want.size()), want);
}

TEST(PageChannel, ASlowPageHoldsTheSenderBackAndALeftPageFailsIt) {
  Pair p;
  // Nothing is read: a sender that may wait is held once the socket and the queue are full.
  std::atomic<int> sent{0};
  std::atomic<bool> done{false};
  std::thread sender([&] {
    const std::string piece(64 * 1024, 'a');
    while (p.channel->send('C', kToken, piece, true)) ++sent;
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int held = sent.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sent.load(), held) << "the sender went on while the page read nothing";
  EXPECT_LT(static_cast<size_t>(held) * 64 * 1024, 64u << 20);
  // The page reads: the sender goes on.
  p.read(8u << 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GT(sent.load(), held);
  // The page leaves: the sender fails instead of waiting for ever, and so does every later send.
  ::close(p.page);
  p.page = -1;
  sender.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(p.channel->send('E', kToken, ""));
}

TEST(PageChannel, AWaitingSenderStopsWhenThePageIsGoneOrTheChannelCloses) {
  for (const bool by_close : {false, true}) {
    Pair p;
    std::atomic<bool> gone{false};
    std::atomic<bool> returned{false};
    std::thread sender([&] {
      const std::string piece(64 * 1024, 'a');
      while (p.channel->send('C', kToken, piece, true, [&] { return gone.load(); })) {
      }
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(returned);
    if (by_close)
      p.channel->close();
    else
      gone = true;
    sender.join();
    EXPECT_TRUE(returned);
    if (by_close) {
      // The page's reader sees the end once it has read what was written.
      char buf[65536];
      ssize_t n;
      while ((n = ::read(p.page, buf, sizeof buf)) > 0) {
      }
      EXPECT_EQ(n, 0);
    }
  }
}
