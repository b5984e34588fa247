// The agent variant built when the library is loaded at JVM start: the base
// agent as it is, built by its default constructor. It adds no data members
// and sits with ZRA_Agent at the start of the object.
#ifndef ZRA_APM_COMP_AGENT_H
#define ZRA_APM_COMP_AGENT_H

#include "ZRA_Agent.h"

class ZRA_APMCompAgent : public ZRA_Agent {
 public:
  ZRA_APMCompAgent();
};

#endif
