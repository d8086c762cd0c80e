# cmake -DIN=bridge.js -DOUT=bridge_source.cc -P embed_js.cmake
file(READ ${IN} text)
file(WRITE ${OUT} "// Generated from bridge/bridge.js; do not edit.\nnamespace lumidra::lib {\nextern const char kBridgeSource[];\nconst char kBridgeSource[] = R\"LUMIDRAJS(${text})LUMIDRAJS\";\n}  // namespace lumidra::lib\n")
