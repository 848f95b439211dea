# SPDX-License-Identifier: Apache-2.0
# What an update script on the device does with spkg-verify, from packages on the ext4 disk to
# destinations on it; one "spkg-result NAME STATUS" line per run. The host reads the
# destinations back from the disk images afterwards.
cd /data || exit 1

verify() {
    name=$1
    shift
    status=0
    ./spkg-verify "$@" || status=$?
    echo "spkg-result $name $status"
}

# The CPU's features tell whether the Armv8 SHA-2 instructions are there to be used.
sha2=no
grep -q '^Features.* sha2' /proc/cpuinfo && sha2=yes
echo "spkg-sha2 $sha2"

verify genuine -m out/genuine.json -o out/genuine.zip pkg/genuine.spkg key/vendor.pub
# The package piped into the tool, as a download would be.
status=0
cat pkg/genuine.spkg | ./spkg-verify -m out/piped.json -o out/piped.zip /dev/stdin key/vendor.pub || status=$?
echo "spkg-result piped $status"
# Key rotation: a release signed by the second key of the device's key file, downloaded through a
# pipe; a key file whose second block is broken is refused whole.
status=0
cat pkg/rotated.spkg | ./spkg-verify -m out/rotated.json -o out/rotated.zip /dev/stdin key/keys.pem || status=$?
echo "spkg-result rotated $status"
verify broken-keys -m out/broken-keys.json -o out/broken-keys.zip pkg/genuine.spkg key/broken-keys.pem
verify tampered -m out/tampered.json -o out/tampered.zip pkg/tampered.spkg key/vendor.pub
# Package dated 2040, key dated 2200, destinations dated 2040 and 2200.
verify future -m out/future.json -o out/future.zip pkg/future.spkg key/future.pub

# spkg-update, the device's update script, under the device's busybox: refused releases keep the
# key and version files; a newer release delivering a key file installs both; the same again, piped
# in, is taken.
update() {
    name=$1 hook=$2
    shift 2
    status=0
    PATH=/data:$PATH ./spkg-update -k update/keys.pem -s update/state -r update/version -x "update/$hook" "$@" || status=$?
    echo "spkg-result update-$name $status"
}
update older install pkg/update-older.spkg
update broken-keys install pkg/update-broken-keys.spkg
update hook-fails install-fails pkg/update-newer.spkg
update newer install pkg/update-newer.spkg
cat pkg/update-newer.spkg | update piped-again install -

# A destination on a file system that is full.
dd if=/dev/zero of=/full/filler bs=65536 2>/dev/null
sync
verify full -m /full/update.json -o /full/update.zip pkg/genuine.spkg key/vendor.pub
