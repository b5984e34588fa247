// The agent builders the entry points install in ZRA_AgentFactory: one per
// variant. Each builds a new default-constructed agent owned by the caller.
#ifndef ZRA_AGENT_BUILDERS_H
#define ZRA_AGENT_BUILDERS_H

#include "ZRA_Agent.h"

// The load-time variant (Agent_OnLoad).
class ZRA_APMCompAgentBuilder : public ZRA_AgentBuilder {
 public:
  ZRA_Agent* build() override;
};

// The async-profiler variant (Agent_OnAttach, JNI_OnLoad).
class ZRA_ASPAgentBuilder : public ZRA_AgentBuilder {
 public:
  ZRA_Agent* build() override;
};

// The plain base agent; nothing installs it.
class ZRA_InjectionAgentBuilder : public ZRA_AgentBuilder {
 public:
  ZRA_Agent* build() override;
};

#endif
