// A yardstick run as a program of its own (a python3 script beside the
// benchmarks): its figures are the "name value" lines it prints.
#pragma once

#include <cstdio>
#include <map>
#include <string>

namespace BenchFigures {

// Runs the shell command and reads every "name number" line it prints into
// figures; true when it ended with 0.
inline bool Run(const std::string& command, std::map<std::string, double>& figures) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return false;
  }
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    char name[128];
    double value = 0;
    if (std::sscanf(line, "%127s %lf", name, &value) == 2) {
      figures[name] = value;
    }
  }
  return pclose(pipe) == 0;
}

}  // namespace BenchFigures
