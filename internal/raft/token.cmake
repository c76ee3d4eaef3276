# The internal token's check and credentials: a library of its own, so that the socket's clients
# (keeperd, varnelctl) link it without the consensus node.
varnel_library(rafttoken SOURCES token.cpp DEPS internalrpc core)
varnel_test(rafttoken_test SOURCES token_test.cpp DEPS rafttoken internalpb_testing)
