-- Wireshark dissector for captures of the Tembro co-processor link, as
-- written by `tembroclient capture` and `tembrosim --pcap`: pcap, link type
-- 147 (USER0), each record a 4-byte pseudo-header and then the bytes of the
-- line.
--
--   offset  size  field
--   0       1     version (1)
--   1       1     direction: 0 from the co-processor, 1 to it, 2 a note of
--                 the daemon's monitor
--   2       1     client: 0 none, 1 c1, 2 kvp, 3 arq, 4 otbr, 5 sys
--   3       1     outcome (see outcomes below)
--
-- A "records lost" note carries the number of records the monitor dropped
-- just before it (u32, big-endian) instead of line bytes.
--
-- Load it with `wireshark -X lua_script:tembro.lua` (or `tshark -X ...`), or
-- copy it into Wireshark's personal plugins folder (Help > About >
-- Folders), e.g. ~/.local/lib/wireshark/plugins/.

local tembro = Proto("tembro", "Tembro co-processor link")

local directions = {
    [0] = "co-processor to daemon",
    [1] = "daemon to co-processor",
    [2] = "monitor note",
}
local clients = { [0] = "none", [1] = "c1", [2] = "kvp", [3] = "arq", [4] = "otbr", [5] = "sys" }
local outcomes = {
    [0] = "delivered",
    [1] = "no callback",
    [2] = "header rejected",
    [3] = "cut short",
    [4] = "dropped: client's queue full",
    [5] = "dropped: client absent",
    [6] = "not forwarded",
    [7] = "sent",
    [8] = "write given up",
    [9] = "not sent: link down",
    [10] = "records lost",
    [11] = "queued: the client's socket was full",
    [12] = "line gone",
    [13] = "line back",
}
-- The message types the link's vocabulary names.
local messageTypes = {
    [0x0900] = "border router request",
    [0x8900] = "border router request reply",
    [0x8901] = "border router data",
    [0x1401] = "key-value request",
    [0x9401] = "key-value event",
    [0xFEED] = "mode selection needed",
}
local kMaxPayload = 1280

local f = tembro.fields
f.version = ProtoField.uint8("tembro.version", "Pseudo-header version")
f.direction = ProtoField.uint8("tembro.direction", "Direction", base.DEC, directions)
f.client = ProtoField.uint8("tembro.client", "Client", base.DEC, clients)
f.outcome = ProtoField.uint8("tembro.outcome", "Outcome", base.DEC, outcomes)
f.lost = ProtoField.uint32("tembro.lost", "Records lost")
f.why = ProtoField.string("tembro.why", "Why the line went")
f.away = ProtoField.uint32("tembro.away_ms", "Line away (ms)")
f.type = ProtoField.uint16("tembro.type", "Type", base.HEX, messageTypes)
f.reply = ProtoField.bool("tembro.reply", "Reply", 16, nil, 0x8000)
f.request_type = ProtoField.uint16("tembro.request_type", "Request type", base.HEX, messageTypes, 0x7FFF)
f.length = ProtoField.uint16("tembro.length", "Payload length")
f.payload = ProtoField.bytes("tembro.payload", "Payload")
f.router_payload = ProtoField.bytes("tembro.router_payload", "Border router payload")
f.raw = ProtoField.bytes("tembro.raw", "Line bytes")

local e_rejected = ProtoExpert.new("tembro.rejected", "Header rejected", expert.group.MALFORMED, expert.severity.WARN)
local e_short = ProtoExpert.new("tembro.short", "Frame cut short", expert.group.MALFORMED, expert.severity.WARN)
local e_lost = ProtoExpert.new("tembro.lost_records", "Records lost", expert.group.SEQUENCE, expert.severity.WARN)
local e_dropped = ProtoExpert.new("tembro.dropped", "Not delivered", expert.group.RESPONSE_CODE, expert.severity.NOTE)
local e_line = ProtoExpert.new("tembro.line_gone", "Line gone", expert.group.SEQUENCE, expert.severity.WARN)
tembro.experts = { e_rejected, e_short, e_lost, e_dropped, e_line }

-- One link frame (or what came of one) at `offset`; returns the bytes used.
local function dissectFrame(tvb, tree, offset, outcome)
    local left = tvb:len() - offset
    if left < 4 then
        local item = tree:add(f.raw, tvb(offset, left))
        item:add_proto_expert_info(e_short, "Fewer than 4 header bytes")
        return left, "partial header"
    end
    local type = tvb(offset, 2):uint()
    local length = tvb(offset + 2, 2):uint()
    local item = tree:add(tembro, tvb(offset, math.min(left, 4 + length)), "Link frame")
    item:add(f.type, tvb(offset, 2))
    item:add(f.reply, tvb(offset, 2))
    item:add(f.request_type, tvb(offset, 2))
    item:add(f.length, tvb(offset + 2, 2))
    local name = messageTypes[type] or ""
    local summary = string.format("type 0x%04X%s, %d bytes", type, name ~= "" and (" " .. name) or "", length)
    if outcome == 2 then
        item:add_proto_expert_info(e_rejected, length > kMaxPayload
            and string.format("Payload length %d above %d", length, kMaxPayload)
            or "Too short for its type")
        return 4, summary
    end
    local have = math.min(length, left - 4)
    if have < length then
        item:add_proto_expert_info(e_short, string.format("%d of %d payload bytes came", have, length))
    end
    if have > 0 then
        local payload = tvb(offset + 4, have)
        if type == 0x8901 or type == 0x0900 then
            item:add(f.router_payload, payload)
        else
            item:add(f.payload, payload)
        end
    end
    return 4 + have, summary
end

function tembro.dissector(tvb, pinfo, tree)
    if tvb:len() < 4 then
        return 0
    end
    pinfo.cols.protocol = "TEMBRO"
    local direction = tvb(1, 1):uint()
    local client = tvb(2, 1):uint()
    local outcome = tvb(3, 1):uint()
    local root = tree:add(tembro, tvb(), "Tembro link")
    local pseudo = root:add(tembro, tvb(0, 4), "Pseudo-header")
    pseudo:add(f.version, tvb(0, 1))
    pseudo:add(f.direction, tvb(1, 1))
    pseudo:add(f.client, tvb(2, 1))
    pseudo:add(f.outcome, tvb(3, 1))

    local peer = clients[client] or string.format("client %d", client)
    if direction == 0 then
        pinfo.cols.src = "co-processor"
        pinfo.cols.dst = client ~= 0 and peer or "daemon"
    elseif direction == 1 then
        pinfo.cols.src = client ~= 0 and peer or "daemon"
        pinfo.cols.dst = "co-processor"
    end
    local what = outcomes[outcome] or string.format("outcome %d", outcome)

    if direction == 2 then
        if outcome == 10 and tvb:len() >= 8 then
            local item = root:add(f.lost, tvb(4, 4))
            item:add_proto_expert_info(e_lost)
            pinfo.cols.info = string.format("%d records lost here", tvb(4, 4):uint())
        elseif outcome == 12 then
            local why = "?"
            if tvb:len() > 4 then
                why = tvb(4):string()
                root:add(f.why, tvb(4)):add_proto_expert_info(e_line)
            end
            pinfo.cols.info = "the line is gone (" .. why .. ")"
        elseif outcome == 13 and tvb:len() >= 8 then
            root:add(f.away, tvb(4, 4))
            pinfo.cols.info = string.format("the line is back after %d ms", tvb(4, 4):uint())
        else
            pinfo.cols.info = "monitor note: " .. what
        end
        return tvb:len()
    end

    local offset = 4
    local summary = ""
    while offset < tvb:len() do
        local used, text = dissectFrame(tvb, root, offset, outcome)
        summary = summary == "" and text or (summary .. "; " .. text)
        offset = offset + used
        -- A rejected header or a part of a frame stands alone in its record.
        if used == 0 or outcome == 2 or outcome == 3 then
            break
        end
    end
    if offset < tvb:len() then
        root:add(f.raw, tvb(offset))
    end
    if outcome == 4 or outcome == 5 or outcome == 8 or outcome == 9 then
        pseudo:add_proto_expert_info(e_dropped, what)
    end
    pinfo.cols.info = summary .. " (" .. what .. ")"
    return tvb:len()
end

DissectorTable.get("wtap_encap"):add(wtap.USER0, tembro)
