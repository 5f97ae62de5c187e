/*
 * Fixes the JSON that a toast payload becomes. One payload is dumped bare, then another is filled
 * completely to check the order of its keys, and finally some of its fields are emptied again to
 * see them disappear.
 */
#include "notify_bridge/toast_payload.h"

#include <gtest/gtest.h>

namespace quarnel::notify_bridge {
namespace {

TEST(ToastPayload, KeysInOrderAndEmptyFieldsLeftOut) {
  notificationToastPayload bare;
  // Title, content and level are written even when empty; the other fields appear only when set.
  EXPECT_EQ(bare.toJSON().dump(), R"({"title":"","content":"","level":""})");

  notificationToastPayload full;
  full.Title = "t";
  full.Content = "c";
  full.Level = "info";
  full.SourceType = "st";
  full.SourceAppID = "sa";
  full.SourceAppName = "sn";
  full.FeatureID = "fi";
  full.FeatureName = "fn";
  full.CreatedAt = "2026-01-01T00:00:00Z";
  full.ActionType = "at";
  full.ActionLabel = "al";
  full.ActionPayload = json{{"decision", "approve"}};
  full.SecondaryActionType = "st2";
  full.SecondaryActionLabel = "sl2";
  full.SecondaryActionPayload = json{{"decision", "reject"}};
  full.ProposalID = "p";
  full.CanvasID = "cv";
  std::vector<std::string> keys;
  // An ordered_json keeps the order of insertion, where plain json would sort the keys and hide a
  // change. The named object also has to outlive the loop over items(), which only refers to it.
  const ordered_json all = full.toJSON();
  for (const auto& [key, value] : all.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "content", "level", "sourceType", "sourceAppId", "sourceAppName",
                                            "featureId", "featureName", "createdAt", "actionType", "actionLabel",
                                            "actionPayload", "secondaryActionType", "secondaryActionLabel",
                                            "secondaryActionPayload", "proposalId", "canvasId"}));

  // Three kinds of empty: a cleared string, an object without keys and null. Each leaves out its
  // own key only, so featureName stays without featureId.
  full.FeatureID.clear();
  full.ActionPayload = json::object();
  full.SecondaryActionPayload = nullptr;
  const ordered_json j = full.toJSON();
  EXPECT_FALSE(j.contains("featureId"));
  EXPECT_FALSE(j.contains("actionPayload"));
  EXPECT_FALSE(j.contains("secondaryActionPayload"));
  EXPECT_EQ(j["featureName"], "fn");
}

}  // namespace
}  // namespace quarnel::notify_bridge
