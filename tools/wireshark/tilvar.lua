-- Wireshark dissector for the Tilvar mesh packet inside LoRaTap records (the ether's captures).
--
--   wireshark -X lua_script:tools/wireshark/tilvar.lua capture.pcapng
--   tshark -X lua_script:tools/wireshark/tilvar.lua -r capture.pcapng -Y tilvar.payload_type==4
--
-- Frame: header byte (route type bits 0-1, payload type bits 2-5, version bits 6-7), two
-- little-endian 16-bit transport codes for the scoped route types 0 and 3, the path length byte
-- (hash count bits 0-5, hash size minus one bits 6-7), the path, then the payload to the end.
-- tilvar.hash is the packet hash the nodes compute (first 8 bytes of SHA-256 over the payload
-- type, for a trace also the path length as two bytes, then the payload), so every relay of a
-- packet shows the same hash. Frames a node would refuse get an expert item "tilvar.malformed"
-- and are decoded only as far as they go. docs/captures.md describes the fields.

local tilvar = Proto("tilvar", "Tilvar mesh packet")

local ROUTES = {[0] = "scoped flood", [1] = "flood", [2] = "direct", [3] = "scoped direct"}
local TYPES = {
    [0] = "request", [1] = "response", [2] = "text", [3] = "ack", [4] = "advert",
    [5] = "group text", [6] = "group data", [7] = "anonymous request", [8] = "path return",
    [9] = "trace", [10] = "multipart", [11] = "control", [15] = "raw",
}
local PAYLOAD_ADVERT, PAYLOAD_TRACE = 4, 9
local MAX_PATH_BYTES, MAX_PAYLOAD_BYTES = 64, 184

local f = {
    header = ProtoField.uint8("tilvar.header", "Header", base.HEX),
    route = ProtoField.uint8("tilvar.route", "Route type", base.DEC, ROUTES, 0x03),
    payload_type = ProtoField.uint8("tilvar.payload_type", "Payload type", base.DEC, TYPES, 0x3C),
    version = ProtoField.uint8("tilvar.version", "Payload version", base.DEC, nil, 0xC0),
    transport_codes = ProtoField.uint16("tilvar.transport_codes", "Transport code", base.HEX),
    path_len_byte = ProtoField.uint8("tilvar.path_len_byte", "Path length byte", base.HEX),
    path_len = ProtoField.uint8("tilvar.path_len", "Path hash count", base.DEC, nil, 0x3F),
    hash_size = ProtoField.uint8("tilvar.hash_size", "Path hash size", base.DEC),
    path = ProtoField.bytes("tilvar.path", "Path"),
    hop = ProtoField.bytes("tilvar.path.hop", "Hop"),
    payload = ProtoField.bytes("tilvar.payload", "Payload"),
    hash = ProtoField.bytes("tilvar.hash", "Packet hash"),
    adv_key = ProtoField.bytes("tilvar.advert.key", "Public key"),
    adv_ts = ProtoField.uint32("tilvar.advert.timestamp", "Timestamp (Unix seconds)"),
    adv_sig = ProtoField.bytes("tilvar.advert.signature", "Signature"),
    adv_flags = ProtoField.uint8("tilvar.advert.flags", "Flags", base.HEX),
    adv_type = ProtoField.uint8("tilvar.advert.node_type", "Node type", base.DEC,
                                {[1] = "chat", [2] = "repeater", [3] = "room", [4] = "sensor"},
                                0x0F),
    adv_lat = ProtoField.int32("tilvar.advert.lat", "Latitude (degrees x 1e6)"),
    adv_lon = ProtoField.int32("tilvar.advert.lon", "Longitude (degrees x 1e6)"),
    adv_feat1 = ProtoField.uint16("tilvar.advert.feat1", "Feature word 1", base.HEX),
    adv_feat2 = ProtoField.uint16("tilvar.advert.feat2", "Feature word 2", base.HEX),
    adv_name = ProtoField.string("tilvar.advert.name", "Name"),
}
tilvar.fields = f

local ex_malformed = ProtoExpert.new("tilvar.malformed", "Malformed Tilvar frame",
                                     expert.group.MALFORMED, expert.severity.ERROR)
tilvar.experts = {ex_malformed}

-- SHA-256 (FIPS 180-4) on a Lua string; Wireshark's Lua has no digest of its own.
local band, bor, bxor, bnot = bit32.band, bit32.bor, bit32.bxor, bit32.bnot
local rrotate, rshift = bit32.rrotate, bit32.rshift
local K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2,
}

local function sha256(msg)
    local h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c,
               0x1f83d9ab, 0x5be0cd19}
    local bits = #msg * 8
    msg = msg .. "\128" .. string.rep("\0", (55 - #msg) % 64)
    for i = 7, 0, -1 do msg = msg .. string.char(band(math.floor(bits / 2 ^ (8 * i)), 255)) end
    local w = {}
    for chunk = 1, #msg, 64 do
        for i = 0, 15 do
            local a, b, c, d = msg:byte(chunk + 4 * i, chunk + 4 * i + 3)
            w[i] = bor(a * 0x1000000, b * 0x10000, c * 0x100, d)
        end
        for i = 16, 63 do
            local s0 = bxor(rrotate(w[i - 15], 7), rrotate(w[i - 15], 18), rshift(w[i - 15], 3))
            local s1 = bxor(rrotate(w[i - 2], 17), rrotate(w[i - 2], 19), rshift(w[i - 2], 10))
            w[i] = band(w[i - 16] + s0 + w[i - 7] + s1, 0xffffffff)
        end
        local a, b, c, d, e, ff, g, hh = h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8]
        for i = 0, 63 do
            local S1 = bxor(rrotate(e, 6), rrotate(e, 11), rrotate(e, 25))
            local ch = bxor(band(e, ff), band(bnot(e), g))
            local t1 = hh + S1 + ch + K[i + 1] + w[i]
            local S0 = bxor(rrotate(a, 2), rrotate(a, 13), rrotate(a, 22))
            local maj = bxor(band(a, b), band(a, c), band(b, c))
            local t2 = S0 + maj
            hh, g, ff, e, d, c, b, a = g, ff, e, band(d + t1, 0xffffffff), c, b, a,
                                       band(t1 + t2, 0xffffffff)
        end
        h[1], h[2], h[3], h[4] = band(h[1] + a, 0xffffffff), band(h[2] + b, 0xffffffff),
                                 band(h[3] + c, 0xffffffff), band(h[4] + d, 0xffffffff)
        h[5], h[6], h[7], h[8] = band(h[5] + e, 0xffffffff), band(h[6] + ff, 0xffffffff),
                                 band(h[7] + g, 0xffffffff), band(h[8] + hh, 0xffffffff)
    end
    local out = {}
    for i = 1, 8 do
        local v = h[i]
        out[#out + 1] = string.char(rshift(v, 24), band(rshift(v, 16), 255),
                                    band(rshift(v, 8), 255), band(v, 255))
    end
    return table.concat(out)
end

local function hex(s)
    return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

local function malformed(tree, pinfo, item, why)
    item:add_proto_expert_info(ex_malformed, "Malformed Tilvar frame: " .. why)
    pinfo.cols.info:append(" [malformed: " .. why .. "]")
end

local function advert(buf, tree, pinfo, item)
    local len = buf:len()
    if len < 100 then
        malformed(tree, pinfo, item, "advert of " .. len .. " bytes")
        return
    end
    local t = tree:add(tilvar, buf(), "Advert")
    t:add(f.adv_key, buf(0, 32))
    local ts = buf(32, 4):le_uint()
    t:add_le(f.adv_ts, buf(32, 4)):append_text(" (" .. os.date("!%Y-%m-%d %H:%M:%S UTC", ts) ..
                                               ")")
    t:add(f.adv_sig, buf(36, 64))
    local summary = ", key " .. hex(buf(0, 4):raw()) .. "..."
    if len > 100 then
        local flags = buf(100, 1):uint()
        t:add(f.adv_flags, buf(100, 1))
        t:add(f.adv_type, buf(100, 1))
        local at = 101
        local function field(pf, n, flag)
            if band(flags, flag) == 0 then return true end
            if at + n > len then return false end
            t:add_le(pf, buf(at, n))
            at = at + n
            return true
        end
        local ok = true
        if band(flags, 0x10) ~= 0 then
            ok = field(f.adv_lat, 4, 0x10) and field(f.adv_lon, 4, 0x10)
        end
        ok = ok and field(f.adv_feat1, 2, 0x20) and field(f.adv_feat2, 2, 0x40)
        if ok and band(flags, 0x80) ~= 0 then
            -- The nodes keep at most 31 bytes of a name.
            local n = math.min(len - at, 31)
            if n > 0 then
                t:add(f.adv_name, buf(at, n))
                summary = summary .. " \"" .. buf(at, n):string() .. "\""
            else
                t:add(f.adv_name, buf(at, 0), "")
            end
        end
    end
    pinfo.cols.info:append(summary)
end

function tilvar.dissector(buf, pinfo, tree)
    local len = buf:len()
    pinfo.cols.protocol = "Tilvar"
    local item = tree:add(tilvar, buf())
    if len == 0 then
        malformed(item, pinfo, item, "empty frame")
        return 0
    end
    local hdr = buf(0, 1):uint()
    local route, ptype, ver = band(hdr, 3), band(rshift(hdr, 2), 15), rshift(hdr, 6)
    local h = item:add(f.header, buf(0, 1))
    h:add(f.route, buf(0, 1))
    h:add(f.payload_type, buf(0, 1))
    h:add(f.version, buf(0, 1))
    pinfo.cols.info = (TYPES[ptype] or ("type " .. ptype)) .. ", " .. ROUTES[route]
    item:append_text(", " .. ROUTES[route] .. " " .. (TYPES[ptype] or ("type " .. ptype)))
    if ver ~= 0 then
        malformed(item, pinfo, item, "version " .. ver)
        return len
    end
    local at = 1
    if route == 0 or route == 3 then
        if len < 5 then
            malformed(item, pinfo, item, "transport codes cut short")
            return len
        end
        item:add_le(f.transport_codes, buf(1, 2))
        item:add_le(f.transport_codes, buf(3, 2))
        at = 5
    end
    if at >= len then
        malformed(item, pinfo, item, "no path length")
        return len
    end
    local plb = buf(at, 1):uint()
    local size, count = rshift(plb, 6) + 1, band(plb, 63)
    local pl = item:add(f.path_len_byte, buf(at, 1))
    pl:add(f.path_len, buf(at, 1))
    pl:add(f.hash_size, buf(at, 1), size)
    at = at + 1
    if size == 4 then
        malformed(item, pinfo, item, "path hash size 4")
        return len
    end
    local path_bytes = size * count
    if path_bytes > MAX_PATH_BYTES then
        malformed(item, pinfo, item, "path of " .. path_bytes .. " bytes")
        return len
    end
    if len - at < path_bytes then
        malformed(item, pinfo, item, "path cut short")
        return len
    end
    if path_bytes > 0 then
        local p = item:add(f.path, buf(at, path_bytes))
        for i = 0, count - 1 do p:add(f.hop, buf(at + i * size, size)) end
    end
    at = at + path_bytes
    local plen = len - at
    if plen > MAX_PAYLOAD_BYTES then
        malformed(item, pinfo, item, "payload of " .. plen .. " bytes")
        return len
    end
    local payload = plen > 0 and buf(at, plen) or nil
    local data = string.char(ptype)
    if ptype == PAYLOAD_TRACE then data = data .. string.char(plb, 0) end
    if payload then data = data .. payload:raw() end
    local hash = sha256(data):sub(1, 8)
    item:add(f.hash, ByteArray.new(hex(hash)):tvb("Packet hash")()):set_generated()
    pinfo.cols.info:append(" " .. hex(hash) .. ", " .. count .. " hop" ..
                           (count == 1 and "" or "s"))
    if payload then
        item:add(f.payload, payload)
        if ptype == PAYLOAD_ADVERT then advert(payload:tvb(), item, pinfo, item) end
    elseif ptype == PAYLOAD_ADVERT then
        malformed(item, pinfo, item, "advert of 0 bytes")
    end
    return len
end

-- LoRaTap hands its payload on by sync word; the project's radios use the private one, 0x12.
DissectorTable.get("loratap.syncword"):add(0x12, tilvar)
