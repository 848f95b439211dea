# One power-cut trial on the device: a 64 MiB extraction over older destinations. The host pulls
# the plug (kills the emulator) at a moment of its choosing; nothing here syncs.
cd /data || exit 1
echo "spkg-start"
status=0
./spkg-verify -m out/big.json -o out/big.zip pkg/big.spkg key/vendor.pub || status=$?
echo "spkg-exit $status"
sleep 600
