// The vantle desktop application.
#include "shell/app.hpp"

int main(int argc, char** argv) { return vantle::desktop::run(argc, argv); }
