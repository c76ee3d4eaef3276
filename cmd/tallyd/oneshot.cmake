# tallyd's one-shot commands (reset, offline status, export, restore) and its restart
# self-confirmation: a library that the program links and the tests call.
varnel_library(tallydoneshot
  SOURCES reset.cpp offline_status.cpp export.cpp restore.cpp confirm_restart.cpp
  DEPS raft rafttoken internalrpc internalpb rpcpb managerrpc restartplan addrpolicy hostcert core fmt::fmt
    nlohmann_json::nlohmann_json gRPC::grpc++ OpenSSL::Crypto)
varnel_test(tallydoneshot_test
  SOURCES reset_test.cpp offline_status_test.cpp export_test.cpp restore_test.cpp confirm_restart_test.cpp
    ${CMAKE_SOURCE_DIR}/internal/hostcert/testcerts.cpp
  DEPS tallydoneshot internalpb_testing)
# The program runs these commands.
target_link_libraries(tallydmain PUBLIC tallydoneshot)

# The commands as processes in simulated Combs (needs root); the test sits with the other process
# tests.
if(EXISTS ${CMAKE_SOURCE_DIR}/sim/CMakeLists.txt)
  varnel_test(tallyd_oneshot_e2e_test SOURCES ${CMAKE_SOURCE_DIR}/tests/e2e/tallyd_oneshot_test.cpp
    DEPS simcomb internalpb_testing rpcpb gRPC::grpc++ nlohmann_json::nlohmann_json LABELS e2e TIMEOUT 900
    ENV "VARNEL_PROTOC=${PROTOC}")
  add_dependencies(tallyd_oneshot_e2e_test tallyd varnel-sim varnel-simtool)
endif()
