#include "core/engine/list_refresh_gate.h"

#include <gtest/gtest.h>

namespace brelvane {
namespace {

TEST(ListRefreshGateTest, RequestsDuringARefreshBecomeOneMorePass) {
  ListRefreshGate gate;
  ASSERT_TRUE(gate.TryStart(false));
  EXPECT_TRUE(gate.Running());
  // Two requests meanwhile: one more pass, forced because one of them was.
  EXPECT_FALSE(gate.TryStart(true));
  EXPECT_FALSE(gate.TryStart(false));
  EXPECT_EQ(gate.NextPass(false), std::optional<bool>(true));
  // A request during that pass asks for another, unforced one.
  EXPECT_FALSE(gate.TryStart(false));
  EXPECT_EQ(gate.NextPass(false), std::optional<bool>(false));
  EXPECT_EQ(gate.NextPass(false), std::nullopt);
  EXPECT_FALSE(gate.Running());
  EXPECT_TRUE(gate.TryStart(false)) << "the gate opens again after the last pass";
}

TEST(ListRefreshGateTest, StoppingEndsTheRefreshAndForgetsWhatWasAsked) {
  ListRefreshGate gate;
  ASSERT_TRUE(gate.TryStart(false));
  EXPECT_FALSE(gate.TryStart(true));
  EXPECT_EQ(gate.NextPass(true), std::nullopt);
  EXPECT_FALSE(gate.Running());
  ASSERT_TRUE(gate.TryStart(false));
  EXPECT_EQ(gate.NextPass(false), std::nullopt) << "the request from before the stop is gone";
}

}  // namespace
}  // namespace brelvane
