/*
 * Puts a shell script named ip into a temporary directory and points an environment variable at
 * it, so that code under test runs the script. The object and the script share files there: the
 * setters write files the script looks up when it starts, so a change holds from the next
 * invocation, and the script appends its arguments to a log that calls() parses.
 */
#include "stand_in_ip.hpp"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::test {

// dir_ is declared before program_, so the variable is restored before the directory is removed.
StandInIp::StandInIp() : program_(kTestIpProgramVariable, dir_.file("ip")) {
  const std::string& d = dir_.path();
  write_text_file(d + "/ip",
                  "#!/bin/sh\n"
                  "d='" +
                      d +
                      "'\n"
                      "for a in \"$@\"; do printf '%s\\037' \"$a\"; done >> \"$d/calls\"\n"
                      "echo >> \"$d/calls\"\n"
                      "[ -f \"$d/complain\" ] && echo \"stand-in ip: $*\" >&2\n"
                      "[ -f \"$d/out.$1.$2\" ] && cat \"$d/out.$1.$2\"\n"
                      "code=0\n"
                      "if [ -f \"$d/rules\" ]; then\n"
                      "  while IFS= read -r rule; do\n"
                      "    case \"$rule\" in \"$*=\"*) code=${rule#\"$*=\"} ;; esac\n"
                      "  done < \"$d/rules\"\n"
                      "fi\n"
                      "[ \"$code\" = kill ] && kill -KILL $$\n"
                      "exit \"$code\"\n");
  chmod((d + "/ip").c_str(), 0755);
}

void StandInIp::set_output(const std::string& first, const std::string& second,
                           const std::string& text) {
  write_text_file(dir_.file("out." + first + "." + second), text);
}

void StandInIp::exit_with(const std::string& args, const std::string& code) {
  const std::string rules = read_text_file(dir_.file("rules"));
  // The script reads on after a match, so a later rule for the same arguments wins.
  write_text_file(dir_.file("rules"), rules + args + "=" + code + "\n");
}

void StandInIp::complain() { write_text_file(dir_.file("complain"), ""); }

std::vector<IpArgs> StandInIp::calls() const {
  std::vector<IpArgs> out;
  const std::string text = read_text_file(dir_.file("calls"));
  IpArgs current;
  std::string word;
  for (char c : text) {
    // The separator ends a word, so arguments may contain spaces: "rule show" is logged as
    // rule\037show\037 and a newline.
    if (c == '\037') {
      current.push_back(word);
      word.clear();
    } else if (c == '\n') {
      out.push_back(current);
      current.clear();
    } else {
      word += c;
    }
  }
  return out;
}

void StandInIp::clear_calls() { unlink(dir_.file("calls").c_str()); }

}  // namespace ostrel::test
