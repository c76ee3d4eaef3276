# What tallyd's one-shot commands and leadership duties need of the node: the offline status of a
# stopped node, the preferred-leader transfer, the step-aside for restart and the seeding of a data
# directory from an exported state.
if(TARGET raftfsm OR "raftfsm" IN_LIST RAFT_DEPS)
  list(APPEND RAFT_SOURCES offline_status.cpp leadership.cpp preferred_leader.cpp stepaside.cpp archive.cpp)
  varnel_test(raftops_test
    SOURCES offline_status_test.cpp preferred_leader_test.cpp stepaside_test.cpp archive_test.cpp
      oneshot_node_test.cpp test_support.cpp
    DEPS raft TIMEOUT 300)
endif()
