// A library named libzra-native-agent.so for the tests of the bootstrap
// class-path addition: loaded by the test from the folder that holds the
// companion jar, it is the "agent library" whose folder the agent's code finds.
extern "C" __attribute__((visibility("default"))) int zra_agent_standin() { return 0; }
