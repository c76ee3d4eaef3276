# tallyd's RaftInternal server over the node.
varnel_library(raftserver SOURCES server.cpp DEPS raft internalrpc fmt::fmt)
varnel_test(raftserver_test SOURCES server_test.cpp fsm_test_support.cpp DEPS raftserver rafttoken internalpb_testing)
