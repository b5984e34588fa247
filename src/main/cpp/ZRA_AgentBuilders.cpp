/*
 * Each builder allocates a new agent of its own kind and returns it to the caller.
 */
#include "ZRA_AgentBuilders.h"

#include "ZRA_APMCompAgent.h"
#include "ZRA_ASPAgent.h"

ZRA_Agent* ZRA_APMCompAgentBuilder::build() { return new ZRA_APMCompAgent(); }

ZRA_Agent* ZRA_ASPAgentBuilder::build() { return new ZRA_ASPAgent(); }

ZRA_Agent* ZRA_InjectionAgentBuilder::build() { return new ZRA_Agent(); }
