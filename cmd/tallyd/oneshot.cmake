# tallyd's one-shot commands (reset, offline status, export, restore) and its restart
# self-confirmation: a library that the program links and the tests call.
varnel_library(tallydoneshot
  SOURCES reset.cpp offline_status.cpp export.cpp restore.cpp confirm_restart.cpp
  DEPS raft rafttoken internalrpc internalpb rpcpb managerrpc restartplan addrpolicy hostcert core fmt::fmt
    nlohmann_json::nlohmann_json gRPC::grpc++ OpenSSL::Crypto)
varnel_test(tallydoneshot_test
  SOURCES reset_test.cpp offline_status_test.cpp export_test.cpp restore_test.cpp confirm_restart_test.cpp
  DEPS tallydoneshot internalpb_testing)
# The program runs these commands.
target_link_libraries(tallydmain PUBLIC tallydoneshot)
