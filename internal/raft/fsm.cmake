# The replicated state machine: its own library so that it builds and tests without libraft or
# libuv; the consensus library links it for the node.
varnel_library(raftfsm
  SOURCES fsm.cpp fsm_store.cpp fsm_snapshot.cpp fsm_vm.cpp fsm_vmconfig.cpp fsm_jail.cpp
    fsm_network.cpp fsm_apikey.cpp fsm_join.cpp fsm_intro.cpp fsm_trust.cpp fsm_reservation.cpp
    fsm_identity.cpp fsm_lease.cpp fsm_update.cpp
  DEPS core internalpb cellrules statedigest joinvalue hostcert OpenSSL::Crypto fmt::fmt)
varnel_test(raftfsm_test
  SOURCES fsm_test.cpp fsm_vm_test.cpp fsm_jail_test.cpp fsm_network_test.cpp fsm_apikey_test.cpp
    fsm_snapshot_test.cpp fsm_test_support.cpp fsm_join_test.cpp fsm_intro_test.cpp fsm_trust_test.cpp
    fsm_reservation_test.cpp fsm_identity_test.cpp fsm_lease_test.cpp fsm_update_test.cpp
    fsm_cert_test_support.cpp
  DEPS raftfsm internalpb_testing hostcert_testing OpenSSL::Crypto)
list(APPEND RAFT_DEPS raftfsm)
