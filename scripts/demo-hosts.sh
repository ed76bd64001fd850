#!/usr/bin/env bash
# Prepares the demo hosts for a judge run with the stand-in collector (collector/README.md).
#
#   scripts/demo-hosts.sh DEMO_DIR RPM_DIR [BASE_RPM_LIST [SIMILARITY_RATIO]]
#
# RPM_DIR holds the signed RPMs of the demo repository (searched recursively, source RPMs left
# out). BASE_RPM_LIST is the judge's config/base_rpm_list.json (default: the names of the RPMs
# in RPM_DIR) and SIMILARITY_RATIO its threshold (default 0.9); they decide how many packages a
# host must change to come out "customized" rather than "noncustomized".
#
# Writes:
#   DEMO_DIR/hosts/<address>/      one folder per host: RPM database (var/lib/rpm), etc/machine-id,
#                                  etc/hostname, etc/os-release, etc/qzdemo.json (type, arch, ssh port)
#   DEMO_DIR/host_list.json        the host list for --host_list
#   DEMO_DIR/expected_classes.json the class each host should be judged
#   DEMO_DIR/build/                foreign RPMs built from demo/rpm-foreign, unsigned copies
#
# The deploy script finds the hosts through QZ_DEMO_DIR (default: ./demo-hosts of the judge's
# working directory).
set -euo pipefail

if (($# < 2 || $# > 4)); then
    sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 1
fi
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$1"
demo_dir="$(cd "$1" && pwd)"
readonly rpm_dir="$2"
readonly base_list="${3:-}"
readonly ratio="${4:-0.9}"
[[ -d "$rpm_dir" ]] || { echo "demo-hosts: no folder $rpm_dir" >&2; exit 1; }

# Foreign packages: what a site installs from outside the distribution. Unsigned on purpose.
readonly build_dir="$demo_dir/build"
rm -rf "$build_dir"
mkdir -p "$build_dir/foreign"
for spec in "$source_dir"/demo/rpm-foreign/*.spec; do
    if ! rpmbuild --define "_topdir $build_dir/rpmbuild" -bb "$spec" >"$build_dir/rpmbuild.log" 2>&1; then
        cat "$build_dir/rpmbuild.log" >&2
        exit 1
    fi
done
find "$build_dir/rpmbuild/RPMS" -name '*.rpm' -exec mv -t "$build_dir/foreign" {} +

exec python3 - "$demo_dir" "$rpm_dir" "$base_list" "$ratio" <<'PY'
import json
import os
import platform
import shutil
import subprocess
import sys
import uuid

demo_dir, rpm_dir, base_list_path, ratio_text = sys.argv[1:]
ratio = float(ratio_text)
build_dir = os.path.join(demo_dir, "build")
password = "qz-demo-password"  # the demo deploy script accepts any password; nothing checks it
RPM_DB = ["--define", "_dbpath /var/lib/rpm"]


def run(argv):
    result = subprocess.run(argv, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"demo-hosts: {' '.join(argv[:4])} ... failed:\n{result.stdout}{result.stderr}")
    return result.stdout


def rpm_files(folder):
    found = []
    for dirpath, _, names in os.walk(folder):
        found += [os.path.join(dirpath, n) for n in names if n.endswith(".rpm") and not n.endswith(".src.rpm")]
    return sorted(found)


def describe(paths):
    """(path, name, arch) of each RPM file."""
    if not paths:
        return []
    out = run(["rpm", "-qp", "--nosignature", "--queryformat", "%{NAME}\t%{ARCH}\n"] + paths)
    return [(p, *line.split("\t")) for p, line in zip(paths, out.splitlines())]


def for_arch(rpms, arch):
    """One RPM per package name, the one built for arch where there is a choice."""
    rank = lambda a: 0 if a == arch else 1 if a == "noarch" else 2
    chosen = {}
    for path, name, rpm_arch in rpms:
        if name not in chosen or rank(rpm_arch) < rank(chosen[name][1]):
            chosen[name] = (path, rpm_arch)
    return {name: path for name, (path, _) in sorted(chosen.items())}


repo_rpms = describe(rpm_files(rpm_dir))
if not repo_rpms:
    sys.exit(f"demo-hosts: no RPM files in {rpm_dir}")
foreign = [path for path, _, _ in describe(rpm_files(os.path.join(build_dir, "foreign")))]
if base_list_path:
    with open(base_list_path, encoding="utf-8") as f:
        base_names = set(json.load(f))
else:
    base_names = {name for _, name, _ in repo_rpms}
total = len(base_names)


def classify(same, similar):
    """The judge's rule: ratios over the base RPM list, strictly above the threshold."""
    if total and same / total > ratio:
        return "noncustomized"
    if total and (same + similar) / total > ratio:
        return "customized"
    return "nonmatching"


def unsigned_copy(path):
    """The package as a site would rebuild it: same version, not signed by the distribution."""
    folder = os.path.join(build_dir, "changed")
    os.makedirs(folder, exist_ok=True)
    copy = os.path.join(folder, os.path.basename(path))
    shutil.copyfile(path, copy)
    run(["rpmsign", "--delsign", copy])
    return copy


native = platform.machine()
other = "aarch64" if native != "aarch64" else "x86_64"
hosts = []  # (address, host type, arch, rpm paths, expected class)

packages = for_arch(repo_rpms, native)
base = [name for name in packages if name in base_names]
hosts.append(("127.0.0.11", "virtual machine", native, list(packages.values()), classify(len(base), 0)))

# Change the fewest base packages that drop the share of signed ones to the threshold.
changed = next((k for k in range(1, len(base) + 1) if not (len(base) - k) / total > ratio), len(base)) if base else 0
custom = dict(packages)
for name in base[:changed]:
    custom[name] = unsigned_copy(packages[name])
hosts.append(("127.0.0.12", "physical machine", native, list(custom.values()),
              classify(len(base) - changed, changed)))

kept = base[:1] if base and 1 / total <= ratio else []
hosts.append(("127.0.0.13", "container", native, [packages[n] for n in kept] + foreign, classify(len(kept), 0)))

other_packages = for_arch(repo_rpms, other)
other_base = [name for name in other_packages if name in base_names]
hosts.append(("127.0.0.14", "container", other, list(other_packages.values()) + foreign[:1],
              classify(len(other_base), 0)))

for address, host_type, arch, rpms, _ in hosts:
    root = os.path.join(demo_dir, "hosts", address)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "etc"))
    run(["rpm", "--root", root] + RPM_DB + ["--initdb"])
    run(["rpm", "--root", root] + RPM_DB + ["-i", "--justdb", "--nodeps", "--nosignature", "--ignorearch",
                                            "--ignoreos", "--replacefiles", "--replacepkgs"] + rpms)
    files = {
        "machine-id": uuid.uuid4().hex + "\n",
        "hostname": "demo-" + address.replace(".", "-") + "\n",
        "os-release": 'NAME="Quzen demo host"\nPRETTY_NAME="Quzen demo host ' + address + '"\n',
        "qzdemo.json": json.dumps({"host_type": host_type, "host_arch": arch, "ssh_port": 22}) + "\n",
    }
    for name, text in files.items():
        with open(os.path.join(root, "etc", name), "w", encoding="utf-8") as f:
            f.write(text)

entry = {"ssh_port": 22, "user_name": "root", "password": password}
host_list = {
    "get_machine_info": True,
    "host_list": {
        "127.0.0.11~127.0.0.13": entry,
        "127.0.0.14": {"user_name": "root", "password": password},  # ssh_port left to its default
        "127.0.0.15": entry,  # no host folder: its install fails
    },
}
expected = {address: cls for address, _, _, _, cls in hosts}
for name, value in (("host_list.json", host_list), ("expected_classes.json", expected)):
    with open(os.path.join(demo_dir, name), "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2)
        f.write("\n")

print(f"demo hosts in {demo_dir}/hosts (base list of {total}, similarity ratio {ratio}):")
for address, host_type, arch, rpms, cls in hosts:
    print(f"  {address}  {host_type:<16} {arch:<8} {len(rpms):>3} packages  -> {cls}")
print("  127.0.0.15  (no host: install fails)")
print(f"host list: {demo_dir}/host_list.json")
PY
