/*
 * Registers a class id in one spelling, then finds and removes it in others, all through the one
 * shared instance.
 */
#include "platform/ComponentRegistry.h"

#include <gtest/gtest.h>

TEST(ComponentRegistryTest, ClassIdsMatchWithoutCaseOrBracesAndUnregister) {
  auto& r = plat::ComponentRegistry::Instance();
  ASSERT_TRUE(r.Register("{0ac5b1ed-2988-4434-b2aa-54a3b8b7d505}", "tlpacketintake"));
  EXPECT_EQ(r.Find("0AC5B1ED-2988-4434-B2AA-54A3B8B7D505").value_or(""), "tlpacketintake");
  EXPECT_FALSE(r.Register("", "x"));
  EXPECT_FALSE(r.Register("{1}", ""));
  // This also leaves the shared instance without the entry, and a second removal reports false.
  EXPECT_TRUE(r.Unregister("{0AC5B1ED-2988-4434-B2AA-54A3B8B7D505}"));
  EXPECT_FALSE(r.Find("{0AC5B1ED-2988-4434-B2AA-54A3B8B7D505}").has_value());
  EXPECT_FALSE(r.Unregister("{0AC5B1ED-2988-4434-B2AA-54A3B8B7D505}"));
}
