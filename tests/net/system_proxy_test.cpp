#include "net/system_proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kanade {
namespace {

// What the Windows settings hold, as libcurl must take it: the per-scheme
// lists, the bypass list's wildcards and "<local>", and the names that only
// look alike.
TEST(SystemProxyTest, WindowsListsBecomeWhatLibcurlTakes) {
  const struct {
    const char* list;
    const char* scheme;
    const char* proxy;
  } proxies[] = {
      {"127.0.0.1:8080", "https", "http://127.0.0.1:8080"},
      {"http=a:1;https=b:2", "https", "http://b:2"},
      {"http=a:1; https=b:2", "http", "http://a:1"},
      {"HTTPS=b:2", "https", "http://b:2"},
      {"http=a:1;ftp=c:3", "https", ""},  // none for https: direct
      {"http=a:1;socks=s:1080", "https", "socks4://s:1080"},
      {"https=;http=a:1", "https", ""},
      {"", "https", ""},
  };
  for (const auto& row : proxies) {
    EXPECT_EQ(ProxyForScheme(row.list, row.scheme), row.proxy) << row.list << " " << row.scheme;
  }
  const struct {
    const char* bypass;
    const char* host;
    bool direct;
  } bypasses[] = {
      {"<local>", "intranet", true},
      {"<local>", "kanade.example.org", false},
      {"*.example.org", "cdn.example.org", true},
      {"*.example.org", "example.org", false},
      {"example.org", "evil-example.org", false},
      {"example.org", "example.org.evil.net", false},
      {"Example.ORG", "example.org", true},
      {"10.*", "10.1.2.3", true},
      {"10.*", "110.1.2.3", false},
      {"localhost; 127.0.0.1,*.local", "127.0.0.1", true},
      {"http://example.org:8080", "example.org", true},
      {"*inside*", "www.inside.example", true},
      {"", "example.org", false},
  };
  for (const auto& row : bypasses) {
    EXPECT_EQ(BypassesProxy(row.bypass, row.host), row.direct) << row.bypass << " " << row.host;
  }
  EXPECT_EQ(NoProxyList("*.example.org;<local>;10.*;localhost;*inside*"), "example.org,localhost");

  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  EXPECT_FALSE(EnvironmentProxy("https://h/"));
  // libcurl never takes HTTP_PROXY, which a CGI request could set.
  ::setenv("HTTP_PROXY", "http://cgi:1", 1);
  EXPECT_FALSE(EnvironmentProxy("http://h/"));
  ::setenv("ALL_PROXY", "http://all:1", 1);
  EXPECT_EQ(EnvironmentProxy("http://h/")->first, "ALL_PROXY");
  ::setenv("HTTPS_PROXY", "http://upper:1", 1);
  EXPECT_EQ(EnvironmentProxy("https://h/")->second, "http://upper:1");
  ::setenv("https_proxy", "http://lower:1", 1);
  EXPECT_EQ(EnvironmentProxy("https://h/")->first, "https_proxy");
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
}

// What goes direct as libcurl decides it, what a PAC answer lists, and what
// the log may show of a proxy's address.
TEST(SystemProxyTest, NoProxyPacListsAndPasswordsAsPlayersHaveThem) {
  const struct {
    const char* list;
    const char* host;
    bool direct;
  } no_proxy[] = {
      {"*", "kanade.example.org", true},
      {"example.org", "kanade.example.org", true},
      {".example.org", "example.org", true},
      {"example.org", "evil-example.org", false},
      {"localhost, 127.0.0.1", "127.0.0.1", true},
      {"10.0.0.0/8 192.168.1.0/24", "10.20.30.40", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"127.0.0.1", "127.0.0.10", false},
      {"[::1]", "::1", true},
      {"*.example.org", "kanade.example.org", false},  // a wildcard is no name to libcurl
      {"", "example.org", false},
  };
  for (const auto& row : no_proxy) {
    EXPECT_EQ(NoProxyCovers(row.list, row.host), row.direct) << row.list << " " << row.host;
  }
  ::setenv("https_proxy", "http://player:secret@proxy:3128", 1);
  ::setenv("NO_PROXY", "other.example", 1);
  ::setenv("no_proxy", "127.0.0.1", 1);  // read first
  ProxyChoice direct = ProxyInUse("https://127.0.0.1:4443/repos/x.repo");
  EXPECT_EQ(direct.Proxy, "");
  EXPECT_EQ(direct.NoProxy, "no_proxy");
  EXPECT_EQ(ProxyInUse("https://other.example/").Proxy, "http://player:secret@proxy:3128");
  for (const char* name : {"https_proxy", "no_proxy", "NO_PROXY"}) ::unsetenv(name);

  const struct {
    const char* proxy;
    const char* shown;
  } shown[] = {
      {"http://player:secret@proxy:3128", "http://***@proxy:3128"},
      {"socks5://name@proxy:1080/", "socks5://***@proxy:1080/"},
      {"player:p@ss@proxy:8080", "***@proxy:8080"},
      {"http://proxy:8080/a@b", "http://proxy:8080/a@b"},
      {"http://proxy:8080", "http://proxy:8080"},
  };
  for (const auto& row : shown) EXPECT_EQ(ShownProxy(row.proxy), row.shown) << row.proxy;

  EXPECT_EQ(PacProxies("PROXY 127.0.0.1:1; PROXY b:3128;DIRECT"),
            (std::vector<std::string>{"http://127.0.0.1:1", "http://b:3128", ""}));
  EXPECT_EQ(PacProxies(" socks5 s:1080 ; HTTPS h:443; BOGUS x:1; PROXY; direct "),
            (std::vector<std::string>{"socks5://s:1080", "https://h:443", ""}));
  EXPECT_TRUE(PacProxies("").empty());
}

}  // namespace
}  // namespace kanade
