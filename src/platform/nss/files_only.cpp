// Linked into the static build alone. A static glibc cannot load the host's
// NSS modules safely (they are built against another glibc, and RHEL's
// "passwd: sss files systemd" names modules that glibc would try to dlopen),
// so the lookups are pinned to the services compiled into libc itself before
// anything resolves a name: the files under /etc, and DNS for host names.

#include <nss.h>

#include <initializer_list>

namespace {

[[gnu::constructor]] void pinNameServices() {
  // Return values are ignored: an unknown database name only leaves glibc's
  // default for it, which is no worse than not pinning it.
  for (const char* database : {"passwd", "group", "shadow", "initgroups", "services", "protocols",
                               "networks", "ethers", "rpc", "netgroup", "aliases"}) {
    (void)__nss_configure_lookup(database, "files");
  }
  (void)__nss_configure_lookup("hosts", "files dns");
}

}  // namespace
