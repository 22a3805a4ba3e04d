// The syntax check of host names after RFC 2396: dot-separated labels of 1 to 63 letters, digits
// and inner hyphens; the top label starts with a letter; one trailing dot is allowed. Pure:
// thread-safe, allocation-free.
#ifndef UTIL_NET_HOSTNAME_SYNTAX_H_
#define UTIL_NET_HOSTNAME_SYNTAX_H_

class HostName {
 public:
  // Whether the `length` bytes at `name` form a legal host name (a zero byte never does).
  static bool IsLegalRFC2396HostName(const char* name, int length);
};

#endif  // UTIL_NET_HOSTNAME_SYNTAX_H_
