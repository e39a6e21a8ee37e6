// The board's web server pieces that need no network: the device description and the lighttpd
// configuration, which lighttpd itself must accept and read back as written.
#include "web_server.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "test_board.h"

namespace {

std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// One board for the whole program: the platform keeps the board it has mapped for the process.
TestBoard &test_board() {
  static TestBoard b;
  return b;
}

TEST(WebDescription, NamesTheCameraAndItsUuid) {
  std::string xml = simweb::description_xml("7e3f5a21-c730-0000-0000-02524c000001");
  for (const char *want : {
           "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">",
           "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>",
           "<friendlyName>Roadlens</friendlyName>",
           "<modelName>Roadlens QM730G-HD</modelName>",
           "<modelNumber>1.000</modelNumber>",
           "<UDN>uuid:7e3f5a21-c730-0000-0000-02524c000001</UDN>",
       }) {
    EXPECT_NE(xml.find(want), std::string::npos) << want << "\n" << xml;
  }
  // Well formed: xmllint reads it back without a complaint.
  if (access("/usr/bin/xmllint", X_OK) == 0) {
    char path[] = "/tmp/roadlens-desc-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, xml.data(), xml.size()), static_cast<ssize_t>(xml.size()));
    close(fd);
    EXPECT_EQ(run(std::string("xmllint --noout ") + path + " 2>&1; echo rc=$?"), "rc=0\n");
    unlink(path);
  }
}

TEST(WebConf, LighttpdAcceptsItAndReadsThePathsBack) {
  TestBoard &board = test_board();
  simweb::ConfSettings s;
  s.doc_root = board.root() + "/var/www";
  s.error_log = board.root() + "/var/log/lighttpd/error.log";
  s.cgi_log = board.root() + "/var/log/lighttpd/cgi.log";
  s.board_root = board.root() + "/odd \"quoted\" \\ name";
  s.bind = "127.0.0.1";
  s.port = 8123;
  board.write_file("/etc/lighttpd/lighttpd.conf", simweb::lighttpd_conf(s));
  board.write_file("/var/www/index.html", simweb::index_html());
  std::string conf = board.host("/etc/lighttpd/lighttpd.conf");
  ASSERT_EQ(run("lighttpd -tt -f " + conf + " 2>&1; echo rc=$?"), "rc=0\n");
  // -p prints the configuration as lighttpd understood it.
  std::string parsed;
  for (char c : run("lighttpd -p -f " + conf + " 2>&1")) {
    if (c != ' ' || parsed.empty() || parsed.back() != ' ') parsed += c;  // one blank for many
  }
  EXPECT_NE(parsed.find("\"" + s.doc_root + "\""), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("server.port = 8123"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("server.breakagelog = \"" + s.cgi_log + "\""), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("\"ROADLENS_ROOT\" => \"" + board.root() + "/odd \\\"quoted\\\" \\\\ name\""),
            std::string::npos)
      << parsed;
  EXPECT_NE(parsed.find("server.stream-response-body = 2"), std::string::npos) << parsed;
}

TEST(WebServer, NotRunningOnANewBoard) {
  test_board();
  simweb::Status st = simweb::status();
  EXPECT_FALSE(st.running);
  std::string err;
  EXPECT_EQ(simweb::stop(&err), 0) << err;
}

}  // namespace
