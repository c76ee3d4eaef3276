// For the front end's tests: the hostile texts every page is shown with, and what an HTML parser
// finds in a rendered page that an injection would have added.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/core/testutil.h"

namespace varnel::frontend::testing {

inline const char* const kHostile[] = {"<script>alert(1)</script>", "\"><img src=x onerror=alert(1)>",
                                       "javascript:alert(1)", "</script><script>alert(2)</script>",
                                       "a\u2028b'\"`"};

// The elements the shell itself uses; a page adds its own with extraElements (",table,tr").
inline constexpr char kShellElements[] =
    "html,head,meta,title,link,script,body,a,nav,img,span,div,header,form,button,main,h2,h3,p,code,footer,input,"
    "kbd,svg,path,rect,circle,ellipse,text";

// An element outside the allowed set, an event-handler attribute or a script scheme in a URL
// attribute, one per line; "" for a clean page.
inline std::string injectedMarkup(const std::string& html, const std::string& extraElements = "") {
  const char* py = std::getenv("VARNEL_PYTHON");
  const char* src = std::getenv("VARNEL_SOURCE_DIR");
  std::string dir = core::testutil::TempDir("frontend-html");
  {
    std::ofstream(dir + "/page.html") << html;
  }
  std::string cmd = std::string(py ? py : "/usr/bin/python3") + " " + (src ? src : ".") +
                    "/internal/frontend/testdata/html_check.py " + kShellElements + extraElements + " < " + dir +
                    "/page.html";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace varnel::frontend::testing
