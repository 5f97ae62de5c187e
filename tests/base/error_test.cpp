/*
 * Checks how errors combine. Several joined into one keep their parts and still answer IsNotExist
 * for them, and one wrapped in another stays reachable as its cause and by its code. JoinStatuses
 * applies the same joining to a list of results.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "base/error.h"

namespace quarnel {
namespace {

TEST(ErrorTest, JoinReadsAsMessagesOnSeparateLinesAndKeepsParts) {
  Error a("runner failed");
  Error b = Error::System("open", "/x", ENOENT);
  // The empty Error in the middle is dropped, so three inputs leave two parts and one newline.
  Error joined = Error::Join({a, Error(), b});
  EXPECT_EQ(joined.message(), "runner failed\nopen /x: no such file or directory");
  ASSERT_EQ(joined.joined().size(), 2u);
  EXPECT_TRUE(joined.IsNotExist());
  // A join of one error is that error; a join of none is empty.
  EXPECT_EQ(Error::Join({a}).message(), "runner failed");
  EXPECT_TRUE(Error::Join({}).empty());
}

TEST(ErrorTest, WrappedCauseStaysRetrievable) {
  Error inner("MCP_PORT_IN_USE", "port busy", true);
  Error outer = Error::Wrap("start failed: ", inner);
  EXPECT_EQ(outer.message(), "start failed: port busy");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->code(), "MCP_PORT_IN_USE");
  EXPECT_TRUE(outer.HasCode("MCP_PORT_IN_USE"));
  EXPECT_FALSE(outer.HasCode("OTHER"));
}

TEST(ErrorTest, JoinStatusesSkipsSuccesses) {
  EXPECT_TRUE(JoinStatuses({Ok(), Ok()}).has_value());
  Status s = JoinStatuses({Ok(), Fail("a"), Fail("b")});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "a\nb");
}

}  // namespace
}  // namespace quarnel
