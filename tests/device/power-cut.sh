# SPDX-License-Identifier: Apache-2.0
# One power-cut trial on the device: a 64 MiB extraction over older destinations, from the package
# file or (the disk's "mode" file says "stream") piped into the tool. The host pulls the plug
# (kills the emulator) at a moment of its choosing; nothing here syncs.
cd /data || exit 1
echo "spkg-start"
status=0
if [ "$(cat mode)" = stream ]; then
    cat pkg/big.spkg | ./spkg-verify -m out/big.json -o out/big.zip /dev/stdin key/vendor.pub || status=$?
else
    ./spkg-verify -m out/big.json -o out/big.zip pkg/big.spkg key/vendor.pub || status=$?
fi
echo "spkg-exit $status"
sleep 600
