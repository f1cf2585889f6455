"""Prints the site directory of this interpreter below the prefix argv[1]."""
import os
import site
import sys
import sysconfig

prefix = os.path.abspath(sys.argv[1])
candidates = list(site.getsitepackages())
if site.ENABLE_USER_SITE is not False:
    candidates.append(site.getusersitepackages())
for path in candidates:
    if os.path.abspath(path).startswith(prefix + os.sep):
        print(path)
        break
else:
    print(sysconfig.get_path("platlib", "posix_prefix", vars={"base": prefix, "platbase": prefix}))
