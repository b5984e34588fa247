/*
 * Checks that each agent builder returns its own concrete agent type, and that the first call to
 * the agent singleton fixes which variant it holds, so a builder set later is ignored. The static
 * asserts require the load-time variant to add no data to the base and to be
 * default-constructible.
 */
#include "ZRA_AgentBuilders.h"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

#include "ZRA_APMCompAgent.h"
#include "ZRA_ASPAgent.h"

// The load-time variant is used through a ZRA_Agent* as it is.
static_assert(sizeof(ZRA_APMCompAgent) == sizeof(ZRA_Agent), "ZRA_APMCompAgent adds no data members");
static_assert(std::is_default_constructible<ZRA_APMCompAgent>::value, "built by its default constructor");

TEST(AgentBuilders, EachBuildsItsVariant) {
  std::unique_ptr<ZRA_Agent> comp(ZRA_APMCompAgentBuilder().build());
  ASSERT_NE(dynamic_cast<ZRA_APMCompAgent*>(comp.get()), nullptr);
  // Besides the type, the downcast must return the very address of the base pointer, so using the
  // object through a ZRA_Agent* needs no pointer adjustment.
  EXPECT_EQ(static_cast<void*>(dynamic_cast<ZRA_APMCompAgent*>(comp.get())), static_cast<void*>(comp.get()));

  std::unique_ptr<ZRA_Agent> asp(ZRA_ASPAgentBuilder().build());
  EXPECT_NE(dynamic_cast<ZRA_ASPAgent*>(asp.get()), nullptr);

  std::unique_ptr<ZRA_Agent> plain(ZRA_InjectionAgentBuilder().build());
  EXPECT_EQ(dynamic_cast<ZRA_ASPAgent*>(plain.get()), nullptr);
  EXPECT_EQ(dynamic_cast<ZRA_APMCompAgent*>(plain.get()), nullptr);
}

// The first entry point to build the agent fixes the variant.
TEST(AgentBuilders, VariantIsFixedByTheFirstBuild) {
  ZRA_AgentFactory::instance()->setBuilder<ZRA_ASPAgentBuilder>();
  ZRA_Agent* agent = ZRA_Agent::instance();
  ASSERT_NE(dynamic_cast<ZRA_ASPAgent*>(agent), nullptr);
  // Changing the builder after the singleton exists must not rebuild it: the second instance()
  // call returns the pointer from the first.
  ZRA_AgentFactory::instance()->setBuilder<ZRA_APMCompAgentBuilder>();
  EXPECT_EQ(ZRA_Agent::instance(), agent);
}
