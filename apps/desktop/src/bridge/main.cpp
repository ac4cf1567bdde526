// vantle-mcp-bridge: MCP over standard input and output, forwarded to the
// running vantle's agent server.
#include "bridge/bridge.hpp"

int main(int argc, char** argv) { return vantle::desktop::bridge::run(argc, argv); }
