#!/usr/bin/env python3
"""Data for compare_bench: baselines and collector reports made from bench/gen_repo.py metadata.

One synthetic repository of N packages gives four baselines (plain JSON, as the judge holds them
after decryption) and two collector reports of N packages, each package with 20 provides and
150 files:

  report-rebuilt.json  packages signed by another key with other versions, so every package
                       goes through the provides and files test in every baseline (the
                       costliest road, with the longest log lines);
  report-signed.json   packages signed by the distribution key, "same" in every baseline.

The four baselines carry the same "provides" and "files" lists, as the folders of one release
often do for a package; with --distinct-lists each baseline holds them rotated by its own number
of places (the same texts, another order), so that no two baselines share a list.

Usage: make_compare_data.py [--gen-repo PATH/gen_repo.py] --packages 3000 --out DIR [--distinct-lists]
(the generator defaults to gen_repo.py beside this script)
"""

import argparse
import gzip
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

PROVIDES = 20
FILES = 150
BASELINES = ["OS", "update", "everything", "extras"]
DISTRIBUTION_KEY = "8934369e9bdb25e3"
REBUILT_KEY = "0123456789abcdef"
ARCH_TAGS = ("(aarch-64)", "(X86-64)")

RPM_NS = "{http://linux.duke.edu/metadata/rpm}"
COMMON_NS = "{http://linux.duke.edu/metadata/common}"


def provides_text(entry):
    name = entry.get("name")
    ver = entry.get("ver")
    if ver is None:
        return name
    epoch, rel = entry.get("epoch"), entry.get("rel")
    if epoch is not None and epoch != "0" and rel is not None:
        return "%s = %s:%s-%s" % (name, epoch, ver, rel)
    return "%s = %s" % (name, ver)


def read_primary(path):
    packages = {}
    with gzip.open(path) as stream:
        for _, element in ET.iterparse(stream):
            if element.tag != COMMON_NS + "package":
                continue
            name = element.findtext(COMMON_NS + "name")
            version = element.find(COMMON_NS + "version")
            provides = []
            for entry in element.find(COMMON_NS + "format").find(RPM_NS + "provides"):
                n = entry.get("name")
                if n == name or n in (name + tag for tag in ARCH_TAGS):
                    continue
                provides.append(provides_text(entry))
            packages[name] = {
                "arch": element.findtext(COMMON_NS + "arch"),
                "version": version.get("ver"),
                "release": version.get("rel"),
                "provides": provides,
            }
            element.clear()
    return packages


def read_filelists(path):
    files, current, name = {}, None, None
    start = re.compile(r'^<package pkgid="[^"]*" name="([^"]*)"')
    line_re = re.compile(r"<file[^>]*>(.*)</file>")
    with gzip.open(path, "rt", encoding="utf-8") as stream:
        for line in stream:
            match = start.match(line)
            if match:
                name, current = match.group(1), []
                continue
            if line.startswith("</package>"):
                files[name] = current
                continue
            match = line_re.search(line)
            if match and current is not None:
                current.append(match.group(1))
    return files


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gen-repo", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "gen_repo.py"),
                        help="path of gen_repo.py (default: the one beside this script)")
    parser.add_argument("--packages", type=int, default=3000)
    parser.add_argument("--out", required=True)
    parser.add_argument("--distinct-lists", action="store_true",
                        help="rotate each baseline's lists by its own number of places")
    args = parser.parse_args()

    os.makedirs(args.out, exist_ok=True)
    repo = os.path.join(args.out, "repo")
    subprocess.run([sys.executable, args.gen_repo, "--packages", str(args.packages), "--files-per-package",
                    str(FILES), "--spread", "0", "--seed", "1", "--out", repo, "--force", "-q"], check=True)
    repodata = os.path.join(repo, "repodata")
    primary = next(f for f in os.listdir(repodata) if f.endswith("-primary.xml.gz"))
    filelists = next(f for f in os.listdir(repodata) if f.endswith("-filelists.xml.gz"))
    packages = read_primary(os.path.join(repodata, primary))
    files = read_filelists(os.path.join(repodata, filelists))

    def rotated(items, k):
        if not args.distinct_lists or not items:
            return items
        k %= len(items)
        return items[k:] + items[:k]

    for k, folder in enumerate(BASELINES):
        data = {}
        for name, p in packages.items():
            data[name] = {
                "arch": p["arch"],
                # Each repository folder carries its own build of the package.
                "version": "%s.%d" % (p["version"], k),
                "provides": rotated(p["provides"][:PROVIDES], k),
                "files": rotated(files.get(name, [])[:FILES], k),
            }
        data["gpg_id"] = DISTRIBUTION_KEY
        with open(os.path.join(args.out, "baseline-bench-%s-x86_64.json" % folder), "w") as out:
            json.dump(data, out, separators=(",", ":"), ensure_ascii=False)

    for scenario, key in (("rebuilt", REBUILT_KEY), ("signed", DISTRIBUTION_KEY.upper())):
        rpm_list = {}
        for name, p in packages.items():
            version = p["version"] + "+custom"
            provides = p["provides"][:PROVIDES]
            own = ["%s = %s" % (name, version), "%s(x86-64) = %s" % (name, version)]
            i = 0
            while len(provides) < PROVIDES:
                provides.append(own[i] if i < len(own) else "%s(extra-%d)" % (name, i))
                i += 1
            record_files = files.get(name, [])[:FILES]
            host_files = [record_files[i % len(record_files)] if record_files else "%s(file-%d)" % (name, i)
                          for i in range(FILES)]
            rpm_list[name] = {"gpg_id": key, "version": version, "release": p["release"], "provides": provides,
                              "files": host_files}
        report = {"host_id": "bench-host", "host_ip": "10.0.0.1", "host_type": "virtual machine",
                  "host_arch": "x86_64", "host_info": {"os": "bench"}, "rpm_list": rpm_list}
        with open(os.path.join(args.out, "report-%s.json" % scenario), "w") as out:
            json.dump(report, out, separators=(",", ":"), ensure_ascii=False)

    with open(os.path.join(args.out, "base_rpm_list.json"), "w") as out:
        json.dump(list(packages), out)


if __name__ == "__main__":
    main()
