// Which documents the web-process extension offers the page channel to.
#include <gtest/gtest.h>

#include "page_rules.hpp"

using namespace velmora::page;

TEST(PageRules, OnlyTheMainFrameOfTheOriginInItsOwnWorld) {
  struct Case {
    bool main_frame, default_world;
    const char* uri;
    bool open;
  };
  const Case cases[] = {
      {true, true, "velmora://localhost/", true},
      {true, true, "velmora://localhost/index.html?x#y", true},
      {false, true, "velmora://localhost/", false},            // a sub-frame
      {true, false, "velmora://localhost/", false},            // another script world
      {true, true, "velmora://localhost.evil/", false},        // another host that starts alike
      {true, true, "velmora://localhost", false},              // no path
      {true, true, "velmora://localhost:8080/", false},        // the same host on a port
      {true, true, "velmora://localhost@evil/", false},        // the host as a user name
      {true, true, "velmora://localhos/", false},              // one letter short
      {true, true, "velmora://localhost?/", false},            // a query where the path begins
      {true, true, "VELMORA://localhost/", false},             // the scheme in capitals
      {true, true, "velmora://localhost//", true},
      {true, true, "http://localhost/", false},                // another origin
      {true, true, "about:blank", false},
      {true, true, "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(may_open_channel(c.main_frame, c.default_world, c.uri, "velmora://localhost"), c.open) << c.uri;
  EXPECT_FALSE(may_open_channel(true, true, "velmora://localhost/", ""));
}
