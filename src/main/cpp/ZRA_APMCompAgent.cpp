/*
 * Constructs the agent from its ZRA_Agent base and logs an empty info line.
 */
#include "ZRA_APMCompAgent.h"

#include "ZRA_Logger.h"

ZRA_APMCompAgent::ZRA_APMCompAgent() : ZRA_Agent() { ZRA_LOG_INFO(""); }
