#!/usr/bin/env python3
"""Generate a synthetic RPM repository metadata set (rpm-md) for benchmarks.

Writes, into OUT/repodata/:
  repomd.xml
  <sha256>-primary.xml.gz
  <sha256>-filelists.xml.gz
  <sha256>-other.xml.gz          (only with --other)

and, with --reports DIR, collector reports of hosts that installed packages of
this repository (DIR/report-<k>.json; see write_reports).

The layout follows what createrepo_c writes: same namespaces, element and
attribute order, indentation, escaping, gzip header, file naming by the
SHA-256 of the compressed file, and repomd.xml with checksum, open-checksum,
location, timestamp, size and open-size.  The package population is
synthetic but shaped like a large distribution repository: many families of
source packages (C libraries and their -devel/-libs/-doc parts, Python,
Perl, Go, Rust, TeX Live, Haskell, R, Java, Node.js, PHP, MinGW, OCaml,
fonts, applications), noarch and arch packages, optional multilib
duplicates of the same name, a heavy-tailed number of files per package,
directory and ghost entries, build-id links, locale files, and a few file
names with blanks, '&', quotes and non-ASCII characters.

Standard library only; deterministic for a given set of arguments.
"""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import struct
import sys
import zlib

NS_COMMON = "http://linux.duke.edu/metadata/common"
NS_RPM = "http://linux.duke.edu/metadata/rpm"
NS_FILELISTS = "http://linux.duke.edu/metadata/filelists"
NS_OTHER = "http://linux.duke.edu/metadata/other"
NS_REPO = "http://linux.duke.edu/metadata/repo"

# --------------------------------------------------------------------------
# XML escaping as libxml2 serialises text nodes and attribute values.

_TEXT_SPECIAL = re.compile(r"[&<>\r]").search
_ATTR_SPECIAL = re.compile(r'[&<>"\n\r\t]').search


def et(s):
    if _TEXT_SPECIAL(s):
        s = (s.replace("&", "&amp;").replace("<", "&lt;")
             .replace(">", "&gt;").replace("\r", "&#13;"))
    return s


def ea(s):
    if _ATTR_SPECIAL(s):
        s = (s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
             .replace('"', "&quot;").replace("\n", "&#10;")
             .replace("\r", "&#13;").replace("\t", "&#9;"))
    return s


# --------------------------------------------------------------------------
# gzip member written the way zlib's gzopen() writes it (no name, mtime 0,
# OS 3), with checksums and sizes for repomd.xml.

class GzOut:
    def __init__(self, path, level):
        self.path = path
        self.f = open(path, "wb")
        self.comp = zlib.compressobj(level, zlib.DEFLATED, -15, 8)
        self.crc = 0
        self.open_size = 0
        self.open_sha = hashlib.sha256()
        self.sha = hashlib.sha256()
        self.size = 0
        xfl = b"\x02" if level == 9 else (b"\x04" if level < 2 else b"\x00")
        self._out(b"\x1f\x8b\x08\x00\x00\x00\x00\x00" + xfl + b"\x03")

    def _out(self, b):
        if b:
            self.f.write(b)
            self.sha.update(b)
            self.size += len(b)

    def write(self, s):
        b = s.encode("utf-8")
        self.crc = zlib.crc32(b, self.crc)
        self.open_size += len(b)
        self.open_sha.update(b)
        self._out(self.comp.compress(b))

    def close(self):
        self._out(self.comp.flush())
        self._out(struct.pack("<II", self.crc & 0xFFFFFFFF,
                              self.open_size & 0xFFFFFFFF))
        self.f.close()


# --------------------------------------------------------------------------
# Vocabulary.

WORDS = (
    "core util utils common data base tools server client daemon agent api "
    "cli gui web net http json xml yaml config conf test tests lib plugin "
    "plugins module modules extra extras legacy compat parser lexer codec "
    "audio video image graphics font theme themes icon icons sound media "
    "stream crypto ssl tls auth cache store storage db sql query index search "
    "text string locale time date clock calendar mail smtp imap dns dhcp ldap "
    "ssh git build make cmake meson shell term terminal console editor view "
    "viewer manager monitor logger log trace debug profile bench sample "
    "example examples demo template templates schema model models driver "
    "drivers device usb pci serial bluetooth wifi network kernel firmware "
    "boot loader init system service session desktop window widget widgets "
    "toolkit engine render shader vector matrix math stats random hash tree "
    "graph list map set queue memory thread async event events signal timer "
    "socket pipe proto protocol format formats convert export import filter "
    "sync backup archive compress zip tar cloud cluster node container volume "
    "proxy gateway router bridge tunnel vpn firewall policy rules check lint "
    "spell dict lang grammar syntax highlight backend frontend handler hooks "
    "internal utility helpers types errors options reader writer encoder "
    "decoder client_impl scanner token tokens ast visitor resolver loader"
).split()

DESC_WORDS = (
    "the a an of for and with to in on by from this that is are provides "
    "package library tool tools support supports files data set fast simple "
    "small portable flexible extensible modern command line interface based "
    "implementation written framework module modules plugin plugins "
    "development headers documentation runtime shared static utilities "
    "program programs application applications users system systems which "
    "can be used it allows you your their network protocol format formats "
    "text binary parser generator bindings python perl rust go java haskell "
    "ocaml fonts font graphics image audio video files directory server "
    "client secure high performance lightweight cross platform compatible "
    "standard API version features including configuration files"
).split()

ONSETS = ("b c d f g h j k l m n p r s t v w z br cl cr dr fl fr gl gr kl kr "
          "pl pr sk sl sm sn sp st tr th ch sh qu x").split()
NUCLEI = "a e i o u a e i o y ai ea io ou oo ee".split()
CODAS = ["", "", "", "", "n", "r", "l", "s", "x", "m", "k", "t", "ck", "nd",
         "rt", "st", "sh", "ng", "ll", "mp", "nt", "rk"]

LANGS = ("af am ar as ast be bg bn bn_IN br bs ca ca@valencia cs cy da de dz "
         "el en_GB eo es et eu fa fi fr fur ga gd gl gu he hi hr hu hy id is "
         "it ja ka kk km kn ko ku ky lt lv mai mk ml mn mr ms nb ne nl nn oc "
         "or pa pl pt pt_BR ro ru si sk sl sq sr sr@latin sv ta te tg th tr "
         "ug uk ur uz vi wa zh_CN zh_HK zh_TW").split()
ICON_SIZES = ("16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256 512x512 "
              "scalable symbolic").split()
LICENSES = ("MIT", "GPL-2.0-or-later", "GPL-3.0-or-later", "LGPL-2.1-or-later",
            "Apache-2.0", "BSD-3-Clause", "BSD-2-Clause", "MPL-2.0",
            "Artistic-1.0-Perl OR GPL-1.0-or-later", "LPPL-1.3c",
            "MIT OR Apache-2.0", "ISC", "Zlib", "OFL-1.1",
            "GPL-2.0-only", "LGPL-3.0-or-later", "BSD-3-Clause AND MIT",
            "GPL-2.0-or-later AND LGPL-2.1-or-later AND MIT")
LICFILES = ("LICENSE", "COPYING", "LICENSE.txt", "LICENSE-MIT",
            "LICENSE-APACHE", "COPYING.LIB", "LICENSE.md")
DOCFILES = ("README", "README.md", "NEWS", "AUTHORS", "ChangeLog", "THANKS",
            "TODO", "CHANGES.md", "CONTRIBUTING.md", "HISTORY.rst",
            "README.rst", "SECURITY.md", "CHANGELOG.md")
WEIRD = (" ", " ", "&", "'", "\"", "é", "ü", "ß", "+", "#", "%", ",", "(",
         ")", "[", "]", "~", "@", " - ", "<", ">", "&amp", "日本")
ISA = {"x86_64": "(x86-64)", "aarch64": "(aarch-64)", "i686": "(x86-32)",
       "ppc64le": "(ppc-64)", "s390x": "(s390-64)", "riscv64": "(riscv-64)"}
LIBDIR = {"x86_64": "/usr/lib64", "aarch64": "/usr/lib64", "ppc64le":
          "/usr/lib64", "s390x": "/usr/lib64", "riscv64": "/usr/lib64",
          "i686": "/usr/lib", "noarch": "/usr/lib"}
SOSUFFIX = {"x86_64": "()(64bit)", "aarch64": "()(64bit)", "ppc64le":
            "()(64bit)", "s390x": "()(64bit)", "riscv64": "()(64bit)",
            "i686": ""}
PYVER = "3.12"


def pword(rng, lo=1, hi=3):
    return "".join(rng.choice(ONSETS) + rng.choice(NUCLEI) + rng.choice(CODAS)
                   for _ in range(rng.randint(lo, hi)))


def fword(rng):
    """A file or directory name component."""
    r = rng.random()
    if r < 0.68:
        return rng.choice(WORDS)
    if r < 0.83:
        return pword(rng, 1, 2)
    if r < 0.96:
        return rng.choice(WORDS) + "_" + rng.choice(WORDS)
    return pword(rng, 1, 2) + str(rng.randint(0, 99))


def weird(rng, name):
    """Insert an unusual character into a name."""
    w = rng.choice(WORDS)
    c = rng.choice(WEIRD)
    k = name.rfind(".")
    if k <= 0:
        return name + c + w
    return name[:k] + c + w + name[k:]


# --------------------------------------------------------------------------
# Package population.

FAMILIES = (  # (family, weight)
    ("c", 17), ("python", 16), ("perl", 8), ("golang", 6), ("rust", 8),
    ("texlive", 11), ("ghc", 2.5), ("R", 2.5), ("java", 4), ("nodejs", 2),
    ("php", 1.5), ("mingw", 3), ("ocaml", 1.5), ("font", 2.5), ("app", 12),
    ("data", 2),
)

# Relative file-count weight per kind of binary package; None = fixed count.
KIND_FACTOR = {
    "app": 1.0, "lib": 0.35, "devel": 1.3, "doc": 2.5, "tools": 0.5,
    "python": 1.6, "perl": 0.5, "gosrc": 2.5, "rustsrc": 1.0, "tex": 1.4,
    "ghc": 1.0, "ghcdev": 1.5, "R": 1.6, "java": 0.5, "javadoc": 4.0,
    "node": 1.4, "php": 1.2, "mingw": 1.2, "ocaml": 1.0, "ocamldev": 1.2,
    "font": 0.3, "data": 3.0, "static": 0.1, "tests": 0.8,
    "rustfeat": None, "pyextra": None, "meta": None,
}
FIXED_COUNT = {"rustfeat": 1, "pyextra": 1, "meta": 0}
COMMON_REQ = ("filesystem", "coreutils", "/usr/bin/sh", "/usr/bin/bash",
              "setup", "glibc-common", "bash", "grep", "sed", "findutils",
              "hicolor-icon-theme", "desktop-file-utils", "shared-mime-info",
              "ca-certificates", "tzdata", "which", "gawk", "util-linux")
# kinds that carry ELF objects when not noarch
ELF_KINDS = ("app", "lib", "tools", "python", "perl", "ghc", "ghcdev",
             "ocaml", "R", "tests")


SUB_TEXT = {
    "devel": ("Development files for %s",
              "The %s package contains libraries and header files for\n"
              "developing applications that use %s."),
    "lib": ("Libraries for %s", "The %s package contains the shared "
            "libraries of %s."),
    "doc": ("Documentation for %s", "The %s package contains the "
            "documentation of %s."),
    "javadoc": ("API documentation for %s", "The %s package contains the "
                "API documentation of %s."),
    "static": ("Static libraries for %s", "The %s package contains the "
               "static libraries of %s."),
    "tests": ("Tests for %s", "The %s package contains the test suite of "
              "%s."),
    "tools": ("Command line tools for %s", "The %s package contains the "
              "command line tools of %s."),
    "python": ("Python 3 bindings for %s", "The %s package contains the "
               "Python 3 bindings of %s."),
    "rustfeat": ("Rust crate %s feature", "This metapackage (%s) enables a "
                 "feature of the %s crate."),
    "pyextra": ("Metapackage for %s extras", "This is a metapackage (%s) "
                "bringing in the extra requirements of %s."),
    "ghcdev": ("Haskell %s library development files", "This package (%s) "
               "provides the Haskell %s library development files."),
    "data": ("Data files for %s", "The %s package contains the data files "
             "of %s."),
}


def gen_version(rng):
    r = rng.random()
    a, b, c = rng.randint(0, 12), rng.randint(0, 30), rng.randint(0, 40)
    if r < 0.50:
        return "%d.%d.%d" % (a, b, c)
    if r < 0.75:
        return "%d.%d" % (a, b)
    if r < 0.83:
        return "%d.%d.%d.%d" % (a, b, c, rng.randint(0, 9))
    if r < 0.88:
        return "%d" % rng.randint(1, 300)
    if r < 0.92:
        return "%04d%02d%02d" % (rng.randint(2005, 2024), rng.randint(1, 12),
                                 rng.randint(1, 28))
    if r < 0.96:
        return "%d.%d^%04d%02d%02dgit%07x" % (
            a, b, rng.randint(2015, 2024), rng.randint(1, 12),
            rng.randint(1, 28), rng.getrandbits(28))
    return "%d.%d.%d~rc%d" % (a, b, c, rng.randint(1, 4))


def gen_release(rng, disttag):
    r = rng.random()
    n = 1 + int(rng.expovariate(0.25))
    if r < 0.85:
        return "%d%s" % (n, disttag)
    if r < 0.95:
        return "%d%s.%d" % (n, disttag, rng.randint(1, 3))
    return "0.%d.%s%s" % (n, rng.choice(("rc1", "beta2", "pre1", "git")),
                          disttag)


def gen_epoch(rng):
    r = rng.random()
    if r < 0.93:
        return "0"
    if r < 0.99:
        return str(rng.randint(1, 3))
    return str(rng.randint(4, 40))


def gen_sentence(rng, lo, hi):
    words = [rng.choice(DESC_WORDS) for _ in range(rng.randint(lo, hi))]
    s = " ".join(words)
    return s[0].upper() + s[1:]


def gen_description(rng, name):
    lines = []
    para = rng.randint(1, 3)
    for p in range(para):
        text = "%s %s." % (name, gen_sentence(rng, 8, 40).lower())
        if rng.random() < 0.06:
            text += rng.choice((" Supports <input> & <output> streams.",
                                ' Called "%s" upstream.' % name,
                                " Uses a -> b && c > d rules.",
                                " Fully UTF-8 aware: déjà vu, naïve, Ærø."))
        line = ""
        for w in text.split(" "):
            if len(line) + len(w) + 1 > 72 and line:
                lines.append(line)
                line = w
            else:
                line = (line + " " + w) if line else w
        lines.append(line)
        if p + 1 < para:
            lines.append("")
    return "\n".join(lines)


class Population:
    """Builds the package headers (everything but the file lists)."""

    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed * 7919 + 17)
        self.names = set()
        self.bases = set()
        self.pkgs = []
        self.sonames = []          # provided by lib packages, for requires
        self.pydists = []
        self.perlmods = []
        self.uid = 0
        self.arch = args.arch
        self.isa = ISA.get(args.arch, "(%s)" % args.arch)
        self.sosfx = SOSUFFIX.get(args.arch, "()(64bit)")

    # ---- names
    def new_base(self, style="plain"):
        rng = self.rng
        for _ in range(1000):
            r = rng.random()
            if style == "perl":
                parts = [(rng.choice(WORDS) if rng.random() < 0.5
                          else pword(rng, 1, 2)).capitalize()
                         for _ in range(rng.randint(1, 3))]
                b = "-".join(parts)
            elif r < 0.55:
                b = pword(rng, 1, 3)
            elif r < 0.75:
                b = pword(rng, 1, 2) + "-" + rng.choice(WORDS)
            elif r < 0.85:
                b = rng.choice(WORDS) + "-" + pword(rng, 1, 2)
            elif r < 0.95:
                b = pword(rng, 1, 2) + str(rng.randint(2, 9))
            else:
                b = rng.choice(WORDS) + rng.choice(WORDS)
            if b not in self.bases:
                self.bases.add(b)
                return b
        raise RuntimeError("name space exhausted")

    def add(self, name, kind, src, arch=None, **feat):
        if name in self.names:
            return None
        self.names.add(name)
        rng = self.rng
        if arch is None:
            arch = self.arch
        p = {
            "uid": self.uid, "name": name, "kind": kind, "arch": arch,
            "epoch": src["epoch"], "ver": src["ver"], "rel": src["rel"],
            "srpm": "%s-%s-%s.src.rpm" % (src["name"], src["ver"], src["rel"]),
            "base": src["base"], "src": src["name"], "url": src["url"],
            "license": src["license"], "build": src["build"],
            "feat": feat,
        }
        # subpackages share the summary and description of their source,
        # as in real repositories
        if "summary" not in src:
            src["summary"] = gen_sentence(rng, 3, 9)
            if rng.random() < 0.01:
                src["summary"] += rng.choice((" & tools", " <experimental>",
                                              ' ("compat")'))
            src["desc"] = gen_description(rng, src["base"])
        extra = SUB_TEXT.get(kind) if name != src["name"] else None
        if extra:
            p["summary"] = extra[0] % src["base"]
            p["desc"] = src["desc"] + "\n\n" + extra[1] % (name, src["base"])
        else:
            p["summary"] = src["summary"]
            p["desc"] = src["desc"]
        p["group"] = "Unspecified" if rng.random() < 0.9 else rng.choice(
            ("System Environment/Libraries", "Development/Libraries",
             "Applications/System", "Development/Tools"))
        self.uid += 1
        fac = KIND_FACTOR[kind]
        if fac is None:
            p["nfiles"] = FIXED_COUNT[kind]
            p["weight"] = 0.0
        else:
            s = self.args.spread
            p["weight"] = fac * rng.lognormvariate(-s * s / 2.0, s)
        self.pkgs.append(p)
        return p

    def new_source(self, name, base, url=None):
        rng = self.rng
        return {
            "name": name, "base": base, "epoch": gen_epoch(rng),
            "ver": gen_version(rng), "rel": gen_release(rng, self.args.disttag),
            "url": url or rng.choice((
                "https://github.com/%s/%s" % (pword(rng, 1, 2), base),
                "https://%s.org" % base, "https://gitlab.com/%s/%s" % (
                    pword(rng, 1, 2), base),
                "https://www.%s.net/" % base, "https://pypi.org/project/%s" %
                base, "")),
            "license": rng.choice(LICENSES),
            "build": self.args.timestamp - rng.randint(3600, 3 * 365 * 86400),
        }

    # ---- families
    def family(self, fam):
        rng = self.rng
        arch = self.arch
        if fam == "c":
            b = self.new_base()
            src = self.new_source(b, b)
            lib = rng.random() < 0.7
            main_kind = "lib" if (lib and rng.random() < 0.5) else "app"
            self.add(b, main_kind, src, config=rng.random() < 0.25,
                     service=rng.random() < 0.12, langs=self.nlangs(0.3))
            if lib and main_kind == "app":
                self.add(b + "-libs", "lib", src)
            if lib and rng.random() < 0.85:
                self.add(b + "-devel", "devel", src)
            if rng.random() < 0.2:
                self.add(b + "-doc", "doc", src, arch="noarch")
            if rng.random() < 0.15:
                self.add(b + "-tools", "tools", src)
            if lib and rng.random() < 0.05:
                self.add(b + "-static", "static", src)
            if rng.random() < 0.08:
                self.add(b + "-tests", "tests", src)
            if rng.random() < 0.08:
                self.add("python3-" + b, "python", src)
            if rng.random() < 0.01:
                self.add(b + "-all", "meta", src)
        elif fam == "python":
            b = self.new_base()
            src = self.new_source("python-" + b, b)
            na = "noarch" if rng.random() < 0.85 else arch
            self.add("python3-" + b, "python", src, arch=na,
                     script=rng.random() < 0.2)
            self.pydists.append(b)
            if rng.random() < 0.12:
                self.add("python-%s-doc" % b, "doc", src, arch="noarch")
            for _ in range(int(rng.expovariate(4.0))):
                self.add("python3-%s+%s" % (b, rng.choice(WORDS)), "pyextra",
                         src, arch=na)
            if rng.random() < 0.05:
                self.add("python3-%s-tests" % b, "tests", src, arch=na)
        elif fam == "perl":
            b = self.new_base("perl")
            src = self.new_source("perl-" + b, b,
                                  url="https://metacpan.org/dist/" + b)
            na = "noarch" if rng.random() < 0.8 else arch
            self.add("perl-" + b, "perl", src, arch=na)
            self.perlmods.append(b.replace("-", "::"))
            if rng.random() < 0.3:
                self.add("perl-%s-tests" % b, "tests", src, arch=na)
        elif fam == "golang":
            org = pword(rng, 1, 2)
            b = self.new_base()
            name = "golang-github-%s-%s" % (org, b)
            src = self.new_source(name, b, url="https://github.com/%s/%s" %
                                  (org, b))
            src["goipath"] = "github.com/%s/%s" % (org, b)
            self.add(name + "-devel", "gosrc", src, arch="noarch",
                     goipath=src["goipath"])
            if rng.random() < 0.1:
                self.add(b, "app", src)
        elif fam == "rust":
            b = self.new_base().replace("-", "_")
            src = self.new_source("rust-" + b, b,
                                  url="https://crates.io/crates/" + b)
            self.add("rust-%s-devel" % b, "rustsrc", src, arch="noarch")
            self.add("rust-%s+default-devel" % b, "rustfeat", src,
                     arch="noarch")
            for _ in range(int(rng.expovariate(0.5))):
                self.add("rust-%s+%s-devel" % (b, rng.choice(WORDS)),
                         "rustfeat", src, arch="noarch")
            if rng.random() < 0.06:
                self.add(b.replace("_", "-"), "app", src)
        elif fam == "texlive":
            b = self.new_base()
            src = self.new_source("texlive", "texlive",
                                  url="http://tug.org/texlive/")
            src["epoch"] = "11"
            src["ver"] = "svn%d" % rng.randint(10000, 70000)
            self.add("texlive-" + b, "tex", src, arch="noarch")
        elif fam == "ghc":
            b = self.new_base()
            src = self.new_source("ghc-" + b, b,
                                  url="https://hackage.haskell.org/package/"
                                  + b)
            self.add("ghc-" + b, "ghc", src)
            self.add("ghc-%s-devel" % b, "ghcdev", src)
            if rng.random() < 0.7:
                self.add("ghc-%s-doc" % b, "doc", src, arch="noarch")
            if rng.random() < 0.7:
                self.add("ghc-%s-prof" % b, "static", src)
        elif fam == "R":
            b = self.new_base("perl").replace("-", ".")
            src = self.new_source("R-" + b, b,
                                  url="https://cran.r-project.org/package=" + b)
            self.add("R-" + b, "R", src,
                     arch="noarch" if rng.random() < 0.5 else arch)
        elif fam == "java":
            b = self.new_base()
            src = self.new_source(b, b)
            self.add(b, "java", src, arch="noarch")
            if rng.random() < 0.6:
                self.add(b + "-javadoc", "javadoc", src, arch="noarch")
        elif fam == "nodejs":
            b = self.new_base()
            src = self.new_source("nodejs-" + b, b,
                                  url="https://www.npmjs.com/package/" + b)
            self.add("nodejs-" + b, "node", src, arch="noarch")
        elif fam == "php":
            org = pword(rng, 1, 2)
            b = self.new_base()
            src = self.new_source("php-%s-%s" % (org, b), b)
            self.add("php-%s-%s" % (org, b), "php", src, arch="noarch",
                     org=org)
        elif fam == "mingw":
            b = self.new_base()
            src = self.new_source("mingw-" + b, b)
            for t in ("mingw32", "mingw64"):
                self.add("%s-%s" % (t, b), "mingw", src, arch="noarch",
                         target=t)
                if rng.random() < 0.3:
                    self.add("%s-%s-static" % (t, b), "static", src,
                             arch="noarch")
        elif fam == "ocaml":
            b = self.new_base().replace("-", "_")
            src = self.new_source("ocaml-" + b, b)
            self.add("ocaml-" + b, "ocaml", src)
            self.add("ocaml-%s-devel" % b, "ocamldev", src)
        elif fam == "font":
            b = self.new_base()
            src = self.new_source(b + "-fonts", b)
            for st in rng.sample(("sans", "serif", "mono", "condensed",
                                  "narrow", "math", "display"),
                                 rng.randint(1, 4)):
                self.add("%s-%s-fonts" % (b, st), "font", src, arch="noarch")
            if rng.random() < 0.4:
                self.add(b + "-fonts-common", "doc", src, arch="noarch")
        elif fam == "app":
            b = self.new_base()
            src = self.new_source(b, b)
            self.add(b, "app", src, config=rng.random() < 0.4,
                     service=rng.random() < 0.2, desktop=rng.random() < 0.5,
                     langs=self.nlangs(0.6))
            if rng.random() < 0.35:
                self.add(b + "-data", "data", src, arch="noarch")
            if rng.random() < 0.2:
                self.add(b + "-doc", "doc", src, arch="noarch")
            if rng.random() < 0.2:
                self.add(b + "-libs", "lib", src)
            if rng.random() < 0.15:
                self.add(b + "-devel", "devel", src)
        elif fam == "data":
            b = self.new_base()
            src = self.new_source(b + "-data", b)
            self.add(b + "-data", "data", src, arch="noarch")

    def nlangs(self, p):
        if self.rng.random() >= p:
            return 0
        return min(len(LANGS), 3 + int(self.rng.expovariate(1 / 30.0)))

    def build(self):
        args = self.args
        rng = self.rng
        fams = [f for f, _ in FAMILIES]
        weights = [w for _, w in FAMILIES]
        while len(self.pkgs) < args.packages:
            self.family(rng.choices(fams, weights)[0])
        del self.pkgs[args.packages:]
        # multilib twins: same name, i686 arch, for some x86_64 libraries
        ntwins = 0
        if args.multilib > 0 and args.arch == "x86_64":
            ntwins = min(args.packages, int(round(args.packages * args.multilib)))
        if ntwins:
            del self.pkgs[args.packages - ntwins:]
            cand = [p for p in self.pkgs if p["arch"] == "x86_64"
                    and p["kind"] in ("lib", "devel")]
            if len(cand) < ntwins:
                cand += [p for p in self.pkgs if p["arch"] == "x86_64"
                         and p["kind"] in ("app", "tools", "static")]
            for p in rng.sample(cand, min(ntwins, len(cand))):
                q = dict(p)
                q["uid"] = self.uid
                self.uid += 1
                q["arch"] = "i686"
                self.pkgs.append(q)
            while len(self.pkgs) < args.packages:   # too few candidates
                self.family(rng.choices(fams, weights)[0])
            del self.pkgs[args.packages:]
        # file counts: scale the weights so the mean is --files-per-package
        total = args.packages * args.files_per_package
        fixed = sum(p.get("nfiles", 0) for p in self.pkgs
                    if KIND_FACTOR[p["kind"]] is None)
        wsum = sum(p["weight"] for p in self.pkgs) or 1.0
        scale = max(0.0, total - fixed) / wsum
        cap = args.max_files
        for p in self.pkgs:
            if KIND_FACTOR[p["kind"]] is not None:
                p["nfiles"] = min(cap, max(1, int(round(p["weight"] * scale))))
        # deps
        for p in self.pkgs:
            self.deps(p)
            if p["kind"] == "lib":
                self.sonames.append(p["soname"])
        # createrepo_c lists packages in the order of their location, here
        # Packages/<first letter>/<file name> as in large distributions
        for p in self.pkgs:
            p["href"] = "Packages/%s/%s-%s-%s.%s.rpm" % (
                p["name"][0].lower(), p["name"], p["ver"], p["rel"], p["arch"])
        self.pkgs.sort(key=lambda p: p["href"])
        return self.pkgs

    # ---- dependencies
    def deps(self, p):
        rng = random.Random(p["uid"] * 1000003 + self.args.seed)
        name, arch, kind = p["name"], p["arch"], p["kind"]
        e, v, r = p["epoch"], p["ver"], p["rel"]
        sosfx = SOSUFFIX.get(arch, "()(64bit)")
        prov = [(name, "EQ", e, v, r)]
        if arch != "noarch":
            prov.append((name + ISA.get(arch, "(%s)" % arch), "EQ", e, v, r))
        req = []
        base = p["base"]
        if kind == "lib":
            major = rng.randint(0, 9)
            p["somajor"] = major
            lname = "lib%s.so.%d" % (base.replace("-", "_"), major)
            p["soname"] = lname + sosfx
            prov.append((lname + sosfx,))
            for k in range(int(rng.expovariate(0.3))):
                prov.append(("%s(%s_%d.%d)%s" % (
                    lname, base.upper().replace("-", "_"), 1, k,
                    "(64bit)" if sosfx else ""),))
        if kind == "devel":
            prov.append(("pkgconfig(%s)" % base, "EQ", "0", v))
            if rng.random() < 0.3:
                prov.append(("cmake(%s)" % base, "EQ", "0", v))
            req.append((base + "-libs" if rng.random() < 0.5 else base, "EQ",
                        e, v, r))
            req.append(("/usr/bin/pkg-config",))
        if kind == "python":
            prov += [("python%s-%s" % (PYVER, name[8:]), "EQ", e, v, r),
                     ("python%sdist(%s)" % (PYVER, base), "EQ", "0", v),
                     ("python3dist(%s)" % base, "EQ", "0", v)]
            req.append(("python(abi)", "EQ", "0", PYVER))
            for d in self.pick(rng, self.pydists, 3.5):
                req.append(("python%sdist(%s)" % (PYVER, d),)
                           if rng.random() < 0.5 else
                           ("python%sdist(%s)" % (PYVER, d), "GE", "0",
                            "%d.%d" % (rng.randint(0, 5), rng.randint(0, 9))))
        if kind == "perl":
            mod = base.replace("-", "::")
            prov.append(("perl(%s)" % mod, "EQ", "0", v))
            for k in range(int(rng.expovariate(0.4))):
                prov.append(("perl(%s::%s)" % (mod, fword(rng).capitalize()),))
            req += [("perl(:MODULE_COMPAT_5.38.0)",), ("perl(strict)",),
                    ("perl(warnings)",)]
            for m in self.pick(rng, self.perlmods, 2.5):
                req.append(("perl(%s)" % m,))
            for m in ("Carp", "Exporter", "constant", "vars", "base",
                      "Scalar::Util", "File::Spec", "overload"):
                if rng.random() < 0.35:
                    req.append(("perl(%s)" % m,))
        if kind == "gosrc":
            ip = p["feat"]["goipath"]
            prov.append(("golang(%s)" % ip, "EQ", e, v, r))
            for k in range(int(rng.expovariate(0.25))):
                prov.append(("golang(%s/%s)" % (ip, fword(rng)), "EQ", e, v,
                             r))
            req.append(("go-filesystem",))
        if kind in ("rustsrc", "rustfeat"):
            feat = name[len("rust-%s+" % base):-len("-devel")] \
                if kind == "rustfeat" else None
            prov.append(("crate(%s)" % base if not feat else
                         "crate(%s/%s)" % (base, feat), "EQ", "0", v))
            req.append(("cargo",))
            if feat:
                req.append(("crate(%s)" % base, "EQ", "0", v))
        if kind == "tex":
            tb = name[len("texlive-"):]
            prov.append(("tex(%s.sty)" % tb,))
            prov.append(("tex-%s" % tb, "EQ", e, v, r))
            req += [("texlive-base",), ("tex(latex)",)]
        if kind == "font":
            prov += [("font(%s)" % base,), ("metainfo()",),
                     ("metainfo(org.example.%s.metainfo.xml)" % name,)]
            req.append(("fontpackages-filesystem",))
        if kind in ("ghc", "ghcdev"):
            prov.append(("ghc(%s-%s-%07x)" % (base, v, rng.getrandbits(28)),))
            req.append(("ghc-base", "EQ", "0", "4.18.0.0"))
        if kind == "R":
            prov.append(("R(%s)" % base, "EQ", "0", v))
            req += [("R-core",), ("R(ABI)", "EQ", "0", "4.3")]
        if kind == "java":
            prov.append(("mvn(org.%s:%s)" % (base, base), "EQ", "0", v))
            prov.append(("osgi(org.%s)" % base, "EQ", "0", v))
            req += [("java-headless",), ("javapackages-filesystem",)]
        if kind == "node":
            prov.append(("npm(%s)" % base, "EQ", "0", v))
            req.append(("nodejs(engine)",))
        if kind == "mingw":
            t = p["feat"]["target"]
            prov.append(("%s(lib%s-0.dll)" % (t, base),))
            prov.append(("%s-pkgconfig(%s)" % (t, base), "EQ", "0", v))
            req.append(("%s-crt" % t,))
        if kind == "app":
            f = p["feat"]
            if f.get("config"):
                prov.append(("config(%s)" % name, "EQ", e, v, r))
            if f.get("desktop"):
                prov += [("application()",),
                         ("application(%s.desktop)" % name,),
                         ("metainfo()",),
                         ("metainfo(%s.metainfo.xml)" % name,)]
                req.append(("hicolor-icon-theme",))
            if f.get("service"):
                req += [("/bin/sh", None, None, None, None, "1"),
                        ("systemd", None, None, None, None, "1")]
                if rng.random() < 0.5:
                    req.append(("shadow-utils", None, None, None, None, "1"))
            if rng.random() < 0.05:
                prov.append(("bundled(%s)" % pword(rng, 1, 2), "EQ", "0",
                             "%d.%d" % (rng.randint(0, 9), rng.randint(0, 9))))
        if kind in ("python",) and p["feat"].get("script"):
            req.append(("/usr/bin/python3",))
        if kind == "pyextra":
            req.append(("python3-" + base, "EQ", e, v, r))
        elf = arch != "noarch" and kind in ELF_KINDS
        if elf:
            for s in self.pick(rng, self.sonames, 9.0 if kind != "lib" else 4.0):
                req.append((s,))
                if rng.random() < 0.35 and s.endswith("()(64bit)"):
                    sym = s[:-len("()(64bit)")]
                    tag = sym[3:sym.index(".so")].upper()
                    for k in range(rng.randint(1, 3)):
                        req.append(("%s(%s_%d.%d)(64bit)" % (sym, tag, 1, k),))
            if rng.random() < 0.5:
                req += [("libm.so.6" + sosfx,),
                        ("libm.so.6(GLIBC_2.2.5)" + ("(64bit)" if sosfx else ""),)]
            if rng.random() < 0.3:
                req += [("libstdc++.so.6" + sosfx,),
                        ("libstdc++.so.6(GLIBCXX_3.4)" + (
                            "(64bit)" if sosfx else ""),),
                        ("libgcc_s.so.1" + sosfx,)]
            req.append(("rtld(GNU_HASH)",))
        if rng.random() < 0.3:
            for k in range(rng.randint(1, 4)):
                req.append((rng.choice(COMMON_REQ),))
        if rng.random() < 0.02:
            p["conflicts"] = [(pword(rng, 1, 2),)]
        if rng.random() < 0.04:
            p["obsoletes"] = [(name + "-" + rng.choice(WORDS), "LT", e, v, r)]
        if rng.random() < 0.03:
            p["recommends"] = [(rng.choice(self.pkgs)["name"],)]
        if rng.random() < 0.01:
            p["suggests"] = [(rng.choice(self.pkgs)["name"],)]
        if rng.random() < 0.005:
            p["supplements"] = [("(%s and %s)" % (
                rng.choice(self.pkgs)["name"], rng.choice(self.pkgs)["name"]),)]
        if rng.random() < 0.003:
            p["enhances"] = [(rng.choice(self.pkgs)["name"],)]
        # rpm keeps each dependency set sorted by name (C collation) and
        # without duplicates
        p["provides"] = sorted(set(prov), key=lambda d: (d[0], d[1:] != ()))
        seen = set()
        reqs = []
        for d in sorted(req, key=lambda d: (d[0], len(d) < 6)):
            if d not in seen and d[0] != name:
                seen.add(d)
                reqs.append(d)
        # createrepo_c keeps only the highest libc.so.6 requirement, last
        if elf:
            reqs.append(("libc.so.6(GLIBC_2.%d)%s" % (
                rng.choice((17, 28, 32, 33, 34, 38)),
                "(64bit)" if sosfx else ""),))
        p["requires"] = reqs

    @staticmethod
    def pick(rng, pool, mean):
        if not pool:
            return []
        k = min(len(pool), int(rng.expovariate(1.0 / mean)) if mean else 0)
        return [pool[int(len(pool) * rng.random() ** 0.6)] for _ in range(k)]


# --------------------------------------------------------------------------
# File lists.

class Files:
    """Path -> type (0 file, 1 dir, 2 ghost) for one package."""

    __slots__ = ("d", "rng", "left", "wrate")

    def __init__(self, rng, n, wrate):
        self.d = {}
        self.rng = rng
        self.left = n
        self.wrate = wrate

    def f(self, path, t=0):
        if self.left <= 0 or path in self.d:
            return False
        self.d[path] = t
        self.left -= 1
        return True

    def dir(self, path):
        return self.f(path, 1)

    def name(self, stem, ext):
        n = stem + ext
        if self.wrate and self.rng.random() < self.wrate:
            n = weird(self.rng, n)
        return n

    def tree(self, root, exts, dir_p=0.12, max_depth=4, own_root=True,
             group=None, budget=None):
        """Fill a directory tree under root.

        exts: sequence of file extensions; group(files, dirpath, stem, ext)
        may add companion entries (e.g. byte-compiled files)."""
        rng = self.rng
        if own_root:
            self.dir(root)
        dirs = [(root, 0)]
        stop = self.left - budget if budget is not None else 0
        misses = 0
        while self.left > max(stop, 0) and misses < 200:
            if rng.random() < dir_p:
                parent, depth = dirs[-1 - int(rng.random() ** 3 * len(dirs))]
                if depth < max_depth:
                    p = parent + "/" + fword(rng)
                    if self.dir(p):
                        dirs.append((p, depth + 1))
                        misses = 0
                    else:
                        misses += 1
                continue
            parent, depth = dirs[-1 - int(rng.random() ** 2 * len(dirs))]
            stem = fword(rng)
            ext = rng.choice(exts)
            if self.f(parent + "/" + self.name(stem, ext)):
                misses = 0
                if group:
                    group(self, parent, stem, ext)
            else:
                misses += 1

    def build_ids(self, count):
        rng = self.rng
        for _ in range(count):
            if self.left < 3:
                return
            h = "%040x" % rng.getrandbits(160)
            self.dir("/usr/lib/.build-id")
            self.dir("/usr/lib/.build-id/" + h[:2])
            self.f("/usr/lib/.build-id/%s/%s" % (h[:2], h[2:]))

    def license_doc(self, name, ndoc=None):
        rng = self.rng
        self.dir("/usr/share/licenses/" + name)
        self.f("/usr/share/licenses/%s/%s" % (name, rng.choice(LICFILES)))
        if rng.random() < 0.3:
            self.f("/usr/share/licenses/%s/%s" % (name, rng.choice(LICFILES)))
        if ndoc is None:
            ndoc = rng.randint(0, 4)
        if ndoc:
            self.dir("/usr/share/doc/" + name)
            for _ in range(ndoc):
                self.f("/usr/share/doc/%s/%s" % (name, rng.choice(DOCFILES)))

    def man(self, sect, names):
        for n in names:
            self.f("/usr/share/man/man%s/%s.%s.gz" % (sect[0], n, sect))

    def locales(self, domain, k):
        rng = self.rng
        for lang in rng.sample(LANGS, min(k, len(LANGS))):
            self.f("/usr/share/locale/%s/LC_MESSAGES/%s.mo" % (lang, domain))


def _pyc(fs, parent, stem, ext):
    if ext == ".py":
        cache = parent + "/__pycache__"
        fs.dir(cache)
        fs.f("%s/%s.cpython-%s.opt-1.pyc" % (cache, stem, PYVER.replace(".", "")))
        fs.f("%s/%s.cpython-%s.pyc" % (cache, stem, PYVER.replace(".", "")))


def _godoc(fs, parent, stem, ext):
    if ext == ".go" and fs.rng.random() < 0.3:
        fs.f(parent + "/" + stem + "_test.go")


def gen_files(p, rng, wrate):
    """Return the sorted [(path, type)] of one package."""
    n = p["nfiles"]
    fs = Files(rng, n, wrate)
    kind, name, base, arch = p["kind"], p["name"], p["base"], p["arch"]
    feat = p["feat"]
    libdir = LIBDIR.get(arch, "/usr/lib64")
    ver = p["ver"]
    if kind == "meta":
        pass
    elif kind == "rustfeat":
        fs.f("/usr/share/cargo/registry/%s-%s/Cargo.toml" % (base, ver), 2)
    elif kind == "pyextra":
        fs.dir("/usr/lib/python%s/site-packages/%s-%s.dist-info" %
               (PYVER, base, ver))
    elif kind in ("app", "tools"):
        nb = 1 + int(rng.expovariate(0.8))
        bins = [base] + ["%s-%s" % (base, fword(rng)) for _ in range(nb - 1)]
        if kind == "tools":
            bins = ["%s-%s" % (base, fword(rng)) for _ in range(nb)]
        sb = "/usr/sbin" if feat.get("service") else "/usr/bin"
        for b in bins:
            fs.f("%s/%s" % (sb, b))
        fs.build_ids(nb)
        fs.license_doc(name)
        fs.man("1", bins)
        if feat.get("config"):
            fs.dir("/etc/" + base)
            for _ in range(rng.randint(1, 4)):
                fs.f("/etc/%s/%s" % (base, fs.name(fword(rng), rng.choice(
                    (".conf", ".cfg", ".yaml", ".ini", ".xml")))))
            if rng.random() < 0.3:
                fs.f("/etc/sysconfig/" + base)
            if rng.random() < 0.2:
                fs.f("/etc/logrotate.d/" + base)
        if feat.get("service"):
            fs.f("/usr/lib/systemd/system/%s.service" % base)
            if rng.random() < 0.3:
                fs.f("/usr/lib/systemd/system/%s.socket" % base)
            if rng.random() < 0.4:
                fs.f("/usr/lib/tmpfiles.d/%s.conf" % base)
                fs.dir("/run/" + base)
            if rng.random() < 0.4:
                fs.f("/var/log/%s.log" % base, 2)
            if rng.random() < 0.5:
                fs.dir("/var/lib/" + base)
        if rng.random() < 0.1:
            fs.f("/etc/alternatives/" + base, 2)
        if feat.get("desktop"):
            fs.f("/usr/share/applications/%s.desktop" % name)
            fs.f("/usr/share/metainfo/%s.metainfo.xml" % name)
            for s in rng.sample(ICON_SIZES, rng.randint(1, len(ICON_SIZES))):
                fs.f("/usr/share/icons/hicolor/%s/apps/%s.%s" % (
                    s, name, "svg" if s in ("scalable", "symbolic") else "png"))
        if rng.random() < 0.3:
            fs.f("/usr/share/bash-completion/completions/" + base)
        if feat.get("langs"):
            fs.locales(base, feat["langs"])
        if rng.random() < 0.3:
            fs.dir("%s/%s" % (libdir, base))
            fs.tree("%s/%s/plugins" % (libdir, base), (".so",), dir_p=0.05,
                    max_depth=1, budget=max(1, fs.left // 4))
        if rng.random() < 0.4:
            fs.tree("/usr/libexec/" + base, ("", ".sh", ".py"), dir_p=0.05,
                    max_depth=1, budget=max(1, fs.left // 5))
        fs.tree("/usr/share/" + base, (".xml", ".png", ".svg", ".json", ".ui",
                                       ".txt", ".dat", ".css", ".js", ".lua",
                                       ".qml", ".ini"), dir_p=0.1)
    elif kind == "lib":
        lb = base.replace("-", "_")
        so = "%s/lib%s.so.%d" % (libdir, lb, p.get("somajor", 1))
        fs.f(so)
        fs.f("%s.%d.%d" % (so, rng.randint(0, 20), rng.randint(0, 9)))
        fs.build_ids(1)
        fs.license_doc(name, rng.randint(0, 2))
        for _ in range(int(rng.expovariate(0.7))):
            extra = "%s/lib%s-%s.so.%d" % (libdir, lb, fword(rng),
                                           rng.randint(0, 5))
            fs.f(extra)
            fs.f(extra + ".0.0")
            fs.build_ids(1)
        if fs.left > 0:
            fs.tree("%s/%s" % (libdir, base), (".so", ".so", ".conf", ".dat"),
                    dir_p=0.08, max_depth=2)
    elif kind == "devel":
        lb = base.replace("-", "_")
        fs.f("%s/lib%s.so" % (libdir, lb))
        fs.f("%s/pkgconfig/%s.pc" % (libdir, base))
        if rng.random() < 0.3:
            fs.dir("%s/cmake/%s" % (libdir, base))
            for x in ("Config", "ConfigVersion", "Targets", "Targets-release"):
                fs.f("%s/cmake/%s/%s%s.cmake" % (libdir, base, base, x))
        if rng.random() < 0.15:
            fs.f("/usr/bin/%s-config" % base)
        if rng.random() < 0.1:
            fs.f("/usr/share/aclocal/%s.m4" % base)
        if rng.random() < 0.3:
            fs.man("3", ["%s_%s" % (lb, fword(rng))
                         for _ in range(rng.randint(1, 40))])
        fs.tree("/usr/include/" + base, (".h", ".h", ".h", ".hpp", ".inl"),
                dir_p=0.08, max_depth=3)
    elif kind == "doc":
        fs.license_doc(name, 0)
        root = "/usr/share/doc/" + name
        fs.dir(root)
        fs.f(root + "/README")
        fs.tree(root + "/html", (".html", ".html", ".html", ".png", ".css",
                                 ".js", ".svg", ".txt", ".pdf"),
                dir_p=0.06, max_depth=3)
    elif kind == "python":
        site = "/usr/lib/python%s/site-packages" % PYVER
        if arch != "noarch":
            site = "%s/python%s/site-packages" % (libdir, PYVER)
        di = "%s/%s-%s.dist-info" % (site, base.replace("-", "_"), ver)
        fs.dir(di)
        for x in ("METADATA", "RECORD", "WHEEL", "top_level.txt", "INSTALLER",
                  "REQUESTED"):
            fs.f("%s/%s" % (di, x))
        if rng.random() < 0.4:
            fs.f(di + "/entry_points.txt")
        fs.license_doc(name, rng.randint(0, 2))
        if feat.get("script"):
            fs.f("/usr/bin/" + base)
        if arch != "noarch":
            for _ in range(rng.randint(1, 3)):
                fs.f("%s/%s/_%s.cpython-%s-%s-linux-gnu.so" % (
                    site, base.replace("-", "_"), fword(rng),
                    PYVER.replace(".", ""), arch))
            fs.build_ids(1)
        fs.tree("%s/%s" % (site, base.replace("-", "_")),
                (".py", ".py", ".py", ".py", ".pyi", ".json", ".txt"),
                dir_p=0.08, max_depth=3, group=_pyc)
    elif kind == "perl":
        mod = base.split("-")
        if arch == "noarch":
            root = "/usr/share/perl5/vendor_perl"
        else:
            root = "%s/perl5/vendor_perl" % libdir
        fs.license_doc(name, rng.randint(0, 3))
        path = root
        for part in mod[:-1]:
            path += "/" + part
            if not (path == root):
                fs.dir(path) if rng.random() < 0.3 else None
        fs.f("%s/%s.pm" % (path, mod[-1]))
        fs.man("3pm", ["::".join(mod)])
        if arch != "noarch":
            a = "%s/auto/%s" % (root, "/".join(mod))
            fs.dir(a)
            fs.f("%s/%s.so" % (a, mod[-1]))
            fs.build_ids(1)
        sub = "%s/%s" % (path, mod[-1])

        def _man3(fs_, parent, stem, ext):
            rel = parent[len(root) + 1:].replace("/", "::")
            fs_.f("/usr/share/man/man3/%s::%s.3pm.gz" % (rel, stem))
        fs.tree(sub, (".pm", ".pm", ".pod"), dir_p=0.15, max_depth=3,
                group=_man3)
    elif kind == "gosrc":
        ip = feat["goipath"]
        root = "/usr/share/gocode/src/" + ip
        fs.license_doc(name, rng.randint(0, 3))
        fs.dir(root)
        fs.f(root + "/.goipath")
        fs.f(root + "/go.mod")
        fs.tree(root, (".go", ".go", ".go", ".go", ".s", ".json", ".txt",
                       ".golden", ".md"), dir_p=0.12, max_depth=5,
                own_root=False, group=_godoc)
    elif kind == "rustsrc":
        root = "/usr/share/cargo/registry/%s-%s" % (base, ver)
        fs.dir(root)
        for x in (".cargo-checksum.json", "Cargo.toml", "Cargo.toml.orig",
                  "README.md", "LICENSE-MIT", "LICENSE-APACHE"):
            fs.f(root + "/" + x)
        fs.f(root + "/src/lib.rs")
        fs.tree(root + "/src", (".rs",), dir_p=0.1, max_depth=3)
        if fs.left > 0:
            fs.tree(root + "/tests", (".rs",), dir_p=0.05, max_depth=1)
        if fs.left > 0:
            fs.tree(root + "/benches", (".rs",), dir_p=0.05, max_depth=1)
    elif kind == "tex":
        tb = name[len("texlive-"):]
        t = "/usr/share/texlive/texmf-dist"
        fs.tree("%s/tex/latex/%s" % (t, tb), (".sty", ".sty", ".cls", ".def",
                                              ".cfg", ".tex", ".clo", ".fd"),
                dir_p=0.04, max_depth=1, budget=max(1, fs.left // 3))
        if fs.left > 0 and rng.random() < 0.3:
            for ft in rng.sample(("tfm", "type1", "afm", "vf", "map", "enc",
                                  "opentype", "truetype"), 2):
                fs.tree("%s/fonts/%s/public/%s" % (t, ft, tb),
                        ("." + ft[:3],), dir_p=0.0, max_depth=0,
                        budget=max(1, fs.left // 4))
        if fs.left > 0:
            fs.tree("%s/doc/latex/%s" % (t, tb), (".pdf", ".tex", ".tex", "",
                                                  ".png", ".txt", ".bib"),
                    dir_p=0.06, max_depth=2)
    elif kind in ("ghc", "ghcdev"):
        gv = "9.6.6"
        h = "%07x" % rng.getrandbits(28)
        root = "%s/ghc-%s/lib/%s-linux-ghc-%s/%s-%s-%s" % (
            libdir, gv, arch, gv, base, ver, h)
        if kind == "ghc":
            fs.f("%s/ghc-%s/lib/%s-linux-ghc-%s/libHS%s-%s-%s-ghc%s.so" % (
                libdir, gv, arch, gv, base, ver, h, gv))
            fs.build_ids(1)
            fs.license_doc(name, 0)
            exts = (".dyn_hi",)
        else:
            fs.f(root + "/libHS%s-%s-%s.a" % (base, ver, h))
            exts = (".hi", ".dyn_hi", ".p_hi")
        mods = [w.capitalize() for w in (fword(rng), fword(rng))]

        def _hi(fs_, parent, stem, ext):
            for x in exts[1:]:
                fs_.f(parent + "/" + stem + x)
        fs.tree(root + "/" + "/".join(mods), exts[:1], dir_p=0.12,
                max_depth=3, group=_hi if len(exts) > 1 else None)
    elif kind == "R":
        b = base
        root = "%s/R/library/%s" % ("/usr/share" if arch == "noarch"
                                    else libdir, b)
        fs.dir(root)
        for x in ("DESCRIPTION", "INDEX", "NAMESPACE", "NEWS.md", "CITATION"):
            fs.f(root + "/" + x)
        fs.dir(root + "/Meta")
        for x in ("Rd.rds", "features.rds", "hsearch.rds", "links.rds",
                  "nsInfo.rds", "package.rds"):
            fs.f(root + "/Meta/" + x)
        fs.dir(root + "/R")
        for x in ("", ".rdb", ".rdx"):
            fs.f("%s/R/%s%s" % (root, b, x))
        for d, exts in (("help", (".rdb", ".rdx", ".rds")),
                        ("html", (".html", ".css")),
                        ("doc", (".html", ".R", ".Rmd", ".pdf")),
                        ("tests", (".R",)), ("extdata", (".csv", ".rds"))):
            if fs.left > 0:
                fs.tree(root + "/" + d, exts, dir_p=0.03, max_depth=1,
                        budget=max(1, fs.left // 3))
        if arch != "noarch":
            fs.dir(root + "/libs")
            fs.f("%s/libs/%s.so" % (root, b))
            fs.build_ids(1)
    elif kind == "java":
        fs.license_doc(name, rng.randint(0, 2))
        fs.dir("/usr/share/java/" + base)
        fs.dir("/usr/share/maven-poms/" + base)
        fs.f("/usr/share/maven-metadata/%s.xml" % base)

        def _pom(fs_, parent, stem, ext):
            fs_.f("/usr/share/maven-poms/%s/%s.pom" % (base, stem))
        fs.tree("/usr/share/java/" + base, (".jar",), dir_p=0.0,
                max_depth=0, own_root=False, group=_pom)
    elif kind == "javadoc":
        fs.license_doc(name, 0)
        root = "/usr/share/javadoc/" + base
        fs.dir(root)
        for x in ("index.html", "allclasses-index.html", "overview-tree.html",
                  "search.js", "stylesheet.css", "element-list"):
            fs.f(root + "/" + x)
        fs.tree(root + "/org/" + base, (".html",), dir_p=0.08, max_depth=4)
    elif kind == "node":
        root = "/usr/lib/node_modules/" + base
        fs.dir(root)
        fs.f(root + "/package.json")
        fs.f(root + "/index.js")
        fs.license_doc(name, rng.randint(0, 2))
        fs.tree(root + "/lib", (".js", ".js", ".json", ".d.ts", ".mjs"),
                dir_p=0.1, max_depth=3)
    elif kind == "php":
        root = "/usr/share/php/%s/%s" % (feat["org"].capitalize(),
                                         base.capitalize())
        fs.license_doc(name, rng.randint(0, 2))
        fs.tree(root, (".php",), dir_p=0.12, max_depth=4)
    elif kind == "mingw":
        t = feat["target"]
        tr = "/usr/%s-w64-mingw32/sys-root/mingw" % (
            "i686" if t == "mingw32" else "x86_64")
        fs.f("%s/bin/lib%s-0.dll" % (tr, base))
        fs.f("%s/lib/lib%s.dll.a" % (tr, base))
        fs.f("%s/lib/pkgconfig/%s.pc" % (tr, base))
        fs.dir("%s/share/licenses/%s" % (tr, name))
        fs.f("%s/share/licenses/%s/COPYING" % (tr, name))
        fs.tree("%s/include/%s" % (tr, base), (".h",), dir_p=0.06,
                max_depth=2, budget=max(1, fs.left // 2))
        if fs.left > 0:
            fs.tree("%s/share/%s" % (tr, base), (".xml", ".png", ".dat"),
                    dir_p=0.06, max_depth=2)
    elif kind in ("ocaml", "ocamldev"):
        root = "%s/ocaml/%s" % (libdir, base)
        if kind == "ocaml":
            fs.dir(root)
            fs.f(root + "/META")
            fs.f(root + "/%s.cma" % base)
            fs.f(root + "/%s.cmi" % base)
            if arch != "noarch":
                fs.f("%s/ocaml/stublibs/dll%s_stubs.so" % (libdir, base))
                fs.build_ids(1)
            fs.license_doc(name, rng.randint(0, 2))
            exts = (".cmi", ".cma", ".cmxs")
        else:
            exts = (".ml", ".mli", ".cmt", ".cmti", ".cmx", ".cmxa", ".a")
        fs.tree(root, exts, dir_p=0.03, max_depth=1, own_root=False)
    elif kind == "font":
        fdir = "/usr/share/fonts/" + name
        fs.dir(fdir)
        nn = rng.randint(57, 69)
        fs.f("/usr/share/fontconfig/conf.avail/%d-%s.conf" % (nn, name))
        fs.f("/etc/fonts/conf.d/%d-%s.conf" % (nn, name))
        fs.f("/usr/share/metainfo/org.example.%s.metainfo.xml" % name)
        fs.license_doc(name, rng.randint(0, 2))
        fs.tree(fdir, (".ttf", ".otf", ".ttf"), dir_p=0.0, max_depth=0,
                own_root=False)
    elif kind == "data":
        fs.license_doc(name, rng.randint(0, 2))
        fs.tree("/usr/share/" + base, (".dat", ".png", ".ogg", ".xml",
                                       ".json", ".txt", ".bin", ".lua",
                                       ".svg", ".map"), dir_p=0.08,
                max_depth=4)
    elif kind == "static":
        fs.f("%s/lib%s.a" % (libdir, base.replace("-", "_")))
        if fs.left > 0:
            fs.tree("%s/%s-static" % (libdir, base), (".a", ".o"),
                    dir_p=0.05, max_depth=1)
    elif kind == "tests":
        fs.tree("/usr/libexec/installed-tests/" + base,
                ("", ".sh", ".py", ".test", ".t", ".txt", ".expected"),
                dir_p=0.08, max_depth=3)
    return sorted(fs.d.items())


def in_primary(path):
    # createrepo_c lists in primary.xml the files under /etc/, paths that
    # contain "bin/", and /usr/lib/sendmail
    return path.startswith("/etc/") or "bin/" in path or \
        path == "/usr/lib/sendmail"


# --------------------------------------------------------------------------
# Rendering.

def entry_xml(d):
    name = d[0]
    s = '      <rpm:entry name="%s"' % ea(name)
    if len(d) > 1 and d[1]:
        s += ' flags="%s" epoch="%s" ver="%s"' % (d[1], d[2], ea(d[3]))
        if len(d) > 4 and d[4]:
            s += ' rel="%s"' % ea(d[4])
    if len(d) > 5 and d[5]:
        s += ' pre="1"'
    return s + "/>\n"


FILE_TYPE = ("", ' type="dir"', ' type="ghost"')


def render_primary(p, files, rng, ts):
    o = []
    a = o.append
    nfiles = len(files)
    installed = sum(rng.randint(0, 80000) for _ in range(min(nfiles, 50))) \
        * max(1, nfiles // 50) if nfiles else 0
    archive = installed + 124 * (nfiles + 1)
    package = max(5000, int(archive * rng.uniform(0.15, 0.55)))
    hstart = 4504 if rng.random() < 0.8 else rng.choice((4504, 11984, 5616,
                                                        29752))
    hend = hstart + 1600 + 120 * nfiles + 60 * (len(p["provides"]) +
                                                len(p["requires"])) + \
        len(p["desc"])
    a('<package type="rpm">\n')
    a("  <name>%s</name>\n" % et(p["name"]))
    a("  <arch>%s</arch>\n" % p["arch"])
    a('  <version epoch="%s" ver="%s" rel="%s"/>\n' % (p["epoch"], ea(p["ver"]),
                                                      ea(p["rel"])))
    a('  <checksum type="sha256" pkgid="YES">%s</checksum>\n' % p["pkgid"])
    a("  <summary>%s</summary>\n" % et(p["summary"]))
    a("  <description>%s</description>\n" % et(p["desc"]))
    a("  <packager>%s</packager>\n" % et(p["packager"]))
    a("  <url>%s</url>\n" % et(p["url"]))
    a('  <time file="%d" build="%d"/>\n' % (ts - rng.randint(60, 86400 * 20),
                                            p["build"]))
    a('  <size package="%d" installed="%d" archive="%d"/>\n' % (
        package, installed, archive))
    a('  <location href="%s"/>\n' % ea(p["href"]))
    a("  <format>\n")
    a("    <rpm:license>%s</rpm:license>\n" % et(p["license"]))
    a("    <rpm:vendor>%s</rpm:vendor>\n" % et(p["vendor"]))
    a("    <rpm:group>%s</rpm:group>\n" % et(p["group"]))
    a("    <rpm:buildhost>%s</rpm:buildhost>\n" % et(p["buildhost"]))
    a("    <rpm:sourcerpm>%s</rpm:sourcerpm>\n" % et(p["srpm"]))
    a('    <rpm:header-range start="%d" end="%d"/>\n' % (hstart, hend))
    for tag in ("provides", "requires", "conflicts", "obsoletes", "suggests",
                "enhances", "recommends", "supplements"):
        deps = p.get(tag)
        if deps:
            a("    <rpm:%s>\n" % tag)
            for d in deps:
                a(entry_xml(d))
            a("    </rpm:%s>\n" % tag)
    for path, t in files:
        if in_primary(path):
            a("    <file%s>%s</file>\n" % (FILE_TYPE[t], et(path)))
    a("  </format>\n")
    a("</package>\n")
    return "".join(o)


def render_filelists(p, files):
    o = ['<package pkgid="%s" name="%s" arch="%s">\n'
         '  <version epoch="%s" ver="%s" rel="%s"/>\n' % (
             p["pkgid"], ea(p["name"]), p["arch"], p["epoch"], ea(p["ver"]),
             ea(p["rel"]))]
    a = o.append
    for path, t in files:
        a("  <file%s>%s</file>\n" % (FILE_TYPE[t], et(path)))
    a("</package>\n")
    return "".join(o)


def render_other(p, rng, ts):
    o = ['<package pkgid="%s" name="%s" arch="%s">\n'
         '  <version epoch="%s" ver="%s" rel="%s"/>\n' % (
             p["pkgid"], ea(p["name"]), p["arch"], p["epoch"], ea(p["ver"]),
             ea(p["rel"]))]
    t = p["build"]
    for k in range(min(10, int(rng.expovariate(0.3)))):
        who = "%s %s <%s@example.org> - %s-%s" % (
            pword(rng, 1, 2).capitalize(), pword(rng, 1, 3).capitalize(),
            pword(rng, 1, 2), p["ver"], p["rel"])
        t -= rng.randint(86400, 86400 * 200)
        o.append('  <changelog author="%s" date="%d">- %s</changelog>\n' % (
            ea(who), t - t % 86400 + 43200, et(gen_sentence(rng, 3, 12))))
    o.append("</package>\n")
    return "".join(o)


def repomd_data(kind, gz, ts):
    href = "repodata/%s-%s.xml.gz" % (gz.sha.hexdigest(), kind)
    return (
        '  <data type="%s">\n'
        '    <checksum type="sha256">%s</checksum>\n'
        '    <open-checksum type="sha256">%s</open-checksum>\n'
        '    <location href="%s"/>\n'
        '    <timestamp>%d</timestamp>\n'
        '    <size>%d</size>\n'
        '    <open-size>%d</open-size>\n'
        '  </data>\n' % (kind, gz.sha.hexdigest(), gz.open_sha.hexdigest(),
                         href, ts, gz.size, gz.open_size)), href



# --------------------------------------------------------------------------
# Collector reports: what the collector of a host that installed packages of
# this repository posts to the judge.

HOST_TYPES = ("container", "virtual machine", "physical machine")
HOST_CLASSES = ("noncustomized", "customized", "nonmatching")
SITE_KEY = "0123456789abcdef"


def provides_texts(p):
    """The provides of a package as the judge's baseline records them (and
    the collector reports them): "name", "name = ver" or, with an epoch other
    than 0 and a release, "name = epoch:ver-rel"."""
    out = []
    for d in p["provides"]:
        if len(d) > 1 and d[1]:
            epoch = d[2]
            rel = d[4] if len(d) > 4 else None
            if epoch and epoch != "0" and rel:
                out.append("%s = %s:%s-%s" % (d[0], epoch, d[3], rel))
            else:
                out.append("%s = %s" % (d[0], d[3]))
        else:
            out.append(d[0])
    return out


def host_package(p, files, key):
    return {"gpg_id": key, "version": p["ver"], "release": p["rel"],
            "provides": provides_texts(p), "files": [f for f, _ in files]}


def write_reports(args, pkgs, files_of, base_names):
    """Writes args.report_count reports into args.reports.

    Every host holds all packages of the base list and as many others of the
    repository as make up its package count (drawn from --report-packages).
    Its file lists are the packages' own, sorted as `rpm -ql` prints them:
    paths under /usr/lib64/, /usr/share/doc/<name>/,
    /usr/share/locale/<lang>/LC_MESSAGES/ and the like.  The hosts cycle
    through the three host classes as the judge sees them against a baseline
    of the base list:
      noncustomized  every package signed by the distribution key (--gpg-id);
      customized     15-40 % of the base packages rebuilt under another key:
                     half with the distribution's version, half with a version
                     of the site's own, the same files and an own provides
                     entry (similar either way);
      nonmatching    15-35 % of the base packages replaced by other builds
                     with a changed file list, some others rebuilt as above.
    Host types cycle too; the smaller package counts go to containers."""
    rng = random.Random(args.seed * 6151 + 11)
    by_name = {}
    for p in pkgs:
        by_name.setdefault(p["name"], p)   # a multilib twin is one entry
    base = [n for n in base_names if n in by_name]
    others = sorted(n for n in by_name if n not in set(base))
    lo, hi = args.report_packages
    os.makedirs(args.reports, exist_ok=True)
    sizes = []
    for k in range(args.report_count):
        host_class = HOST_CLASSES[k % 3]
        host_type = HOST_TYPES[(k // 3) % 3]
        # containers smallest, physical machines largest
        third = (hi - lo) / 3.0
        start = lo + third * HOST_TYPES.index(host_type)
        count = max(len(base), int(rng.uniform(start, start + third)))
        names = base + rng.sample(others, min(len(others), count - len(base)))
        rng.shuffle(names)   # rpm -qa lists in install order, not sorted
        base_set = set(base)
        rebuilt = set()
        changed = set()
        if host_class == "customized":
            rebuilt = set(rng.sample(base, int(len(base) *
                                               rng.uniform(0.15, 0.40))))
        elif host_class == "nonmatching":
            changed = set(rng.sample(base, int(len(base) *
                                               rng.uniform(0.15, 0.35))))
            rest = [n for n in base if n not in changed]
            rebuilt = set(rng.sample(rest, int(len(rest) * 0.1)))
        rpm_list = {}
        for name in names:
            p = by_name[name]
            entry = host_package(p, files_of[p["uid"]], args.gpg_id)
            if name in rebuilt:
                entry["gpg_id"] = SITE_KEY
                if rng.random() < 0.5:
                    entry["release"] = p["rel"] + ".site1"
                else:
                    own = p["ver"] + ".site1"
                    entry["version"] = own
                    entry["provides"].append("%s = %s" % (name, own))
            elif name in changed:
                entry["gpg_id"] = SITE_KEY
                entry["version"] = p["ver"] + ".local"
                entry["files"] = sorted(entry["files"] + [
                    "/opt/site/%s/patch" % name])
            elif name not in base_set and host_class != "noncustomized" \
                    and rng.random() < 0.05:
                entry["gpg_id"] = SITE_KEY   # a third-party package
            rpm_list[name] = entry
        host = "host-%d" % k
        report = {
            "host_id": host, "host_ip": "10.0.0.%d" % (k % 250 + 1),
            "host_type": host_type, "host_arch": args.arch,
            "host_info": {
                "hostname": host, "os": "Quzen 22.03 LTS",
                "kernel": "5.10.0-%d.qz.%s" % (rng.randint(1, 200), args.arch),
                "cpus": rng.choice((2, 4, 8, 16, 32, 64)),
                "memory_mb": rng.choice((2048, 4096, 8192, 16384, 65536)),
                "disks": ["vda", "vdb"][:rng.randint(1, 2)],
            },
            "rpm_list": rpm_list,
        }
        text = json.dumps(report, ensure_ascii=False, separators=(",", ":"))
        with open(os.path.join(args.reports, "report-%d.json" % k), "w",
                  encoding="utf-8") as f:
            f.write(text)
        sizes.append((len(text.encode("utf-8")), len(names),
                      sum(len(e["files"]) for e in rpm_list.values())))
    return sizes


# --------------------------------------------------------------------------

def main(argv=None):
    ap = argparse.ArgumentParser(
        description="Write a synthetic rpm-md repository metadata set "
                    "(repomd.xml, primary.xml.gz, filelists.xml.gz).")
    ap.add_argument("--packages", type=int, default=1000,
                    help="number of package entries (default 1000)")
    ap.add_argument("--files-per-package", type=float, default=120.0,
                    help="mean number of file entries per package, "
                         "directories and ghosts included (default 120)")
    ap.add_argument("--seed", type=int, default=1, help="random seed")
    ap.add_argument("--out", required=True,
                    help="output folder; repodata/ is created inside it")
    ap.add_argument("--arch", default="x86_64",
                    help="architecture of arch-specific packages "
                         "(x86_64, aarch64, ...; default x86_64)")
    ap.add_argument("--multilib", type=float, default=0.0,
                    help="fraction of entries that are i686 twins of x86_64 "
                         "library packages with the same name (default 0)")
    ap.add_argument("--spread", type=float, default=1.5,
                    help="sigma of the log-normal files-per-package "
                         "distribution (default 1.5; 0 = all alike)")
    ap.add_argument("--max-files", type=int, default=150000,
                    help="cap on file entries of one package")
    ap.add_argument("--weird-rate", type=float, default=0.0005,
                    help="share of file names with blanks, '&', quotes or "
                         "non-ASCII characters (default 0.0005)")
    ap.add_argument("--disttag", default=".fc40",
                    help="suffix of release values (default .fc40)")
    ap.add_argument("--vendor", default="Example Project",
                    help="vendor and packager text")
    ap.add_argument("--timestamp", type=int, default=1700000000,
                    help="repository revision and timestamps (Unix seconds)")
    ap.add_argument("--level", type=int, default=6,
                    help="gzip compression level (default 6)")
    ap.add_argument("--other", action="store_true",
                    help="also write other.xml.gz (changelogs)")
    ap.add_argument("--base-list", metavar="FILE",
                    help="also write a JSON array of package names drawn "
                         "from the repository")
    ap.add_argument("--base-list-count", type=int, default=1000,
                    help="number of names in --base-list (default 1000)")
    ap.add_argument("--reports", metavar="DIR",
                    help="also write collector reports of hosts into DIR "
                         "(needs --base-list)")
    ap.add_argument("--report-count", type=int, default=12,
                    help="number of reports (default 12)")
    ap.add_argument("--report-packages", default="400:1500",
                    help="LO:HI packages per host (default 400:1500)")
    ap.add_argument("--gpg-id", default="8934369e9bdb25e3",
                    help="key id of the distribution's signing key in the "
                         "reports (default 8934369e9bdb25e3)")
    ap.add_argument("--force", action="store_true",
                    help="replace an existing OUT/repodata")
    ap.add_argument("-q", "--quiet", action="store_true")
    args = ap.parse_args(argv)
    if args.packages < 0 or args.files_per_package < 0:
        ap.error("--packages and --files-per-package must not be negative")
    if args.reports and not args.base_list:
        ap.error("--reports needs --base-list")
    try:
        lo, hi = (int(x) for x in args.report_packages.split(":"))
        args.report_packages = (lo, max(lo, hi))
    except ValueError:
        ap.error("--report-packages takes LO:HI")

    repodata = os.path.join(args.out, "repodata")
    if os.path.exists(repodata):
        if not args.force:
            ap.error("%s exists (use --force to replace it)" % repodata)
        shutil.rmtree(repodata)
    tmp = os.path.join(args.out, ".repodata.tmp")
    if os.path.exists(tmp):
        shutil.rmtree(tmp)
    os.makedirs(tmp)

    pop = Population(args)
    pkgs = pop.build()
    ts = args.timestamp
    hrng = random.Random(args.seed * 104729 + 3)
    for p in pkgs:
        p["pkgid"] = "%064x" % hrng.getrandbits(256)
        p["packager"] = args.vendor
        p["vendor"] = args.vendor
        p["buildhost"] = "build-%s-%02d.example.org" % (
            "x86" if p["arch"] in ("x86_64", "i686", "noarch") else p["arch"],
            hrng.randint(1, 40))

    n = len(pkgs)
    prim = GzOut(os.path.join(tmp, "primary.xml.gz"), args.level)
    fl = GzOut(os.path.join(tmp, "filelists.xml.gz"), args.level)
    oth = GzOut(os.path.join(tmp, "other.xml.gz"), args.level) \
        if args.other else None
    prim.write('<?xml version="1.0" encoding="UTF-8"?>\n<metadata xmlns="%s" '
               'xmlns:rpm="%s" packages="%d">\n' % (NS_COMMON, NS_RPM, n))
    fl.write('<?xml version="1.0" encoding="UTF-8"?>\n<filelists xmlns="%s" '
             'packages="%d">\n' % (NS_FILELISTS, n))
    if oth:
        oth.write('<?xml version="1.0" encoding="UTF-8"?>\n<otherdata '
                  'xmlns="%s" packages="%d">\n' % (NS_OTHER, n))
    counts = [0, 0, 0]
    empty = 0
    files_of = {}   # uid -> file list, kept only for the reports
    for i, p in enumerate(pkgs):
        rng = random.Random(p["uid"] * 2654435761 + args.seed * 97 + 1)
        files = gen_files(p, rng, args.weird_rate)
        if args.reports:
            files_of[p["uid"]] = files
        if not files:
            empty += 1
        for _, t in files:
            counts[t] += 1
        prim.write(render_primary(p, files, rng, ts))
        fl.write(render_filelists(p, files))
        if oth:
            oth.write(render_other(p, rng, ts))
        if not args.quiet and (i + 1) % 5000 == 0:
            sys.stderr.write("  %d/%d packages\n" % (i + 1, n))
    prim.write("</metadata>")
    fl.write("</filelists>")
    prim.close()
    fl.close()
    parts = [("primary", prim), ("filelists", fl)]
    if oth:
        oth.write("</otherdata>")
        oth.close()
        parts.append(("other", oth))

    xml = ['<?xml version="1.0" encoding="UTF-8"?>\n<repomd xmlns="%s" '
           'xmlns:rpm="%s">\n  <revision>%d</revision>\n' % (NS_REPO, NS_RPM,
                                                            ts)]
    for kind, gz in parts:
        block, href = repomd_data(kind, gz, ts)
        xml.append(block)
        os.rename(gz.path, os.path.join(tmp, os.path.basename(href)))
    xml.append("</repomd>\n")
    with open(os.path.join(tmp, "repomd.xml"), "w", encoding="utf-8") as f:
        f.write("".join(xml))
    os.rename(tmp, repodata)

    if args.base_list:
        names = sorted(set(p["name"] for p in pkgs))
        brng = random.Random(args.seed * 31 + 5)
        k = min(args.base_list_count, len(names))
        pick = sorted(brng.sample(names, k))
        with open(args.base_list, "w", encoding="utf-8") as f:
            json.dump(pick, f, ensure_ascii=False, separators=(",", ":"))
        if args.reports:
            sizes = write_reports(args, pkgs, files_of, pick)
            if not args.quiet:
                for k, (size, npk, nfl) in enumerate(sizes):
                    sys.stderr.write("report-%d.json %10d bytes, %d packages,"
                                     " %d files\n" % (k, size, npk, nfl))

    if not args.quiet:
        tot = sum(counts)
        sys.stderr.write(
            "packages %d (%d names, %d without files)\n"
            "file entries %d (files %d, dirs %d, ghosts %d), mean %.1f\n"
            "primary.xml   %12d bytes, gz %11d\n"
            "filelists.xml %12d bytes, gz %11d\n" % (
                n, len(set(p["name"] for p in pkgs)), empty, tot, counts[0],
                counts[1], counts[2], tot / max(1, n), prim.open_size,
                prim.size, fl.open_size, fl.size))
        if oth:
            sys.stderr.write("other.xml     %12d bytes, gz %11d\n" % (
                oth.open_size, oth.size))
    return 0


if __name__ == "__main__":
    sys.exit(main())
