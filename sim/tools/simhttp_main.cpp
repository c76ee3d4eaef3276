// varnel-simhttp METHOD URL: one HTTP exchange for a simulated tool, its body read from standard
// input; prints the answer's status code. Apart from varnel-simtool so that the tools, started
// for every command a Comb runs, do not load libcurl and its libraries each time.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <iterator>

#include "internal/httpc/httpc.h"
#include "sim/sanitizer_options.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: varnel-simhttp METHOD URL < body\n";
    return 2;
  }
  varnel::httpc::Request req;
  req.method = argv[1];
  req.url = argv[2];
  req.body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  req.timeout = std::chrono::seconds(10);
  auto resp = varnel::httpc::Do(varnel::core::Context::Background(), req);
  if (!resp.ok()) {
    std::cerr << resp.error().message() << "\n";
    return 1;
  }
  std::cout << resp->status << "\n";
  return 0;
}
