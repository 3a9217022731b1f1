-- SPDX-License-Identifier: MIT
-- drel.lua: Wireshark and tshark dissector for drel, the reliable transport
-- of the quelmo, brisko and olvek receivers, carried in UDP datagrams.
--
-- One datagram is one packet: a 12-byte header of three unsigned 32-bit
-- words in network byte order (type, win, seq) and 0 to 1024 payload bytes.
--
-- Load it for one run:      tshark -X lua_script:drel.lua -o drel.ports:9000-9001 ...
-- or for good:              copy it to ~/.local/lib/wireshark/plugins/
-- Any UDP port by hand:     Decode As... (tshark: -d udp.port==9000,drel)
-- Guessing from contents:   -o drel.heuristic:TRUE (off by default)

local DREL_HEADER = 12
local DREL_MAX_PAYLOAD = 1024
local DREL_MAX_PACKET = DREL_HEADER + DREL_MAX_PAYLOAD

local drel = Proto("drel", "drel reliable transport")

-- ==== fields and expert notes =============================================

local type_names = {
    [1] = "dat",
    [2] = "ack",
    [3] = "syn",
    [4] = "fin",
    [5] = "rst",
}

local f_type = ProtoField.uint32("drel.type", "Type", base.DEC, type_names)
local f_win = ProtoField.uint32("drel.win", "Window", base.DEC)
local f_seq = ProtoField.uint32("drel.seq", "Sequence number", base.DEC)
local f_len = ProtoField.uint32("drel.len", "Payload length", base.DEC)
local f_data = ProtoField.bytes("drel.data", "Payload")
drel.fields = { f_type, f_win, f_seq, f_len, f_data }

local e_unknown = ProtoExpert.new("drel.unknown_type", "Unknown packet type",
                                  expert.group.PROTOCOL, expert.severity.WARN)
local e_short = ProtoExpert.new("drel.short", "Datagram shorter than the 12-byte header",
                                expert.group.MALFORMED, expert.severity.ERROR)
local e_long = ProtoExpert.new("drel.long", "Datagram longer than the largest packet",
                               expert.group.MALFORMED, expert.severity.ERROR)
drel.experts = { e_unknown, e_short, e_long }

-- ==== preferences =========================================================

drel.prefs.ports = Pref.range("UDP ports", "",
    "UDP ports decoded as drel: the receiver's port, the sender's port, or both", 65535)
drel.prefs.heuristic = Pref.bool("Guess drel on any UDP port", false,
    "Take a UDP datagram of 12 to 1036 bytes whose first word is a type from 1 to 5 for drel")

-- ==== dissection ==========================================================

-- The summary line: what the receivers' trace would show, in the short form
-- of the Info column. A data segment's length and an acknowledgement's
-- window are what a reader looks for; the rest appears only when it says
-- something (a window on a SYN, a payload behind an ACK).
local function drel_summary(ptype, win, seq, plen)
    local name = type_names[ptype]
    local s
    if name == nil then
        return string.format("UNKNOWN(%u) seq=%u win=%u len=%u", ptype, seq, win, plen)
    end
    s = string.format("%s seq=%u", name:upper(), seq)
    if ptype == 2 or win ~= 0 then
        s = s .. string.format(" win=%u", win)
    end
    if ptype == 1 or plen ~= 0 then
        s = s .. string.format(" len=%u", plen)
    end
    return s
end

local function drel_dissect(tvb, pinfo, tree)
    local size = tvb:reported_length_remaining()
    pinfo.cols.protocol = "DREL"

    if size < DREL_HEADER then
        local item = tree:add(drel, tvb(), "drel, short datagram")
        item:add_proto_expert_info(e_short, string.format(
            "Datagram of %d bytes is shorter than the 12-byte header; receivers ignore it", size))
        pinfo.cols.info = string.format("Short datagram, %d bytes", size)
        return size
    end

    local ptype = tvb(0, 4):uint()
    local win = tvb(4, 4):uint()
    local seq = tvb(8, 4):uint()
    local plen = size - DREL_HEADER
    local summary = drel_summary(ptype, win, seq, plen)

    local item = tree:add(drel, tvb(), "drel, " .. summary)
    local type_item
    if type_names[ptype] ~= nil then
        type_item = item:add(f_type, tvb(0, 4))
    else
        type_item = item:add(f_type, tvb(0, 4), ptype,
                             string.format("Type: unknown (%u)", ptype))
        type_item:add_proto_expert_info(e_unknown, string.format(
            "Unknown packet type %u; in an open connection a receiver takes it for a data segment", ptype))
    end
    item:add(f_win, tvb(4, 4))
    item:add(f_seq, tvb(8, 4))
    local len_item = item:add(f_len, plen)
    len_item:set_generated()
    if plen > 0 then
        item:add(f_data, tvb(DREL_HEADER, plen))
    end

    if size > DREL_MAX_PACKET then
        item:add_proto_expert_info(e_long, string.format(
            "Datagram of %d bytes is longer than the largest packet (%d bytes); receivers ignore it",
            size, DREL_MAX_PACKET))
        summary = summary .. string.format(" [too long: %d bytes]", size)
    end
    pinfo.cols.info = summary
    return size
end

function drel.dissector(tvb, pinfo, tree)
    return drel_dissect(tvb, pinfo, tree)
end

-- A datagram of a legal size that starts with a known type. That is a weak
-- test (any UDP payload starting 00 00 00 01 passes), hence off by default.
local function drel_heuristic(tvb, pinfo, tree)
    if not drel.prefs.heuristic then
        return false
    end
    local size = tvb:reported_length_remaining()
    if size < DREL_HEADER or size > DREL_MAX_PACKET or tvb:captured_len() < 4 then
        return false
    end
    local ptype = tvb(0, 4):uint()
    if ptype < 1 or ptype > 5 then
        return false
    end
    drel_dissect(tvb, pinfo, tree)
    return true
end

-- ==== registration ========================================================

local udp_port = DissectorTable.get("udp.port")
local registered_ports = ""

-- The ports follow the preference: drop the old range, add the new one.
local function drel_register_ports()
    local wanted = drel.prefs.ports
    if wanted == registered_ports then
        return
    end
    if registered_ports ~= "" then
        udp_port:remove(registered_ports, drel)
    end
    if wanted ~= "" then
        udp_port:add(wanted, drel)
    end
    registered_ports = wanted
end

function drel.prefs_changed()
    drel_register_ports()
end

udp_port:add_for_decode_as(drel)
drel:register_heuristic("udp", drel_heuristic)
drel_register_ports()
