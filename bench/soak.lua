-- wrk script of the soak: health probes and data requests in turn, each answer checked.
-- Connections of one thread share this state, so answers cannot be matched to their
-- requests; every answer of the mix is therefore 200 with "success" "true" and, for data
-- requests, "pluginRetCode" "0". At the end, one line of figures.

local mix = {
  {"GET", "/security/ovk/health", nil},
  {"POST", "/security/ovk/tpxdata?API=11", ""},
  {"POST", "/security/ovk/tpxdata?API=5",
   '{"appname":"soak","sessionhandle":"1","datatype":"521","b64data":"QUJDRA=="}'},
  {"GET", "/security/ovk/health", nil},
  {"POST", "/security/ovk/tpxdata?API=6",
   '{"appname":"soak","sessionhandle":"1","datatype":"7","expdatalen":"64"}'},
  {"POST", "/security/ovk/tpxdata?API=10",
   '{"appname":"soak","expdatalen":"64","datatype":"1"}'},
}

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  wrong = 0
  sample = ""
  index = 0
  prepared = {}
  -- OVK_SOAK_MIX=health: health probes only, which never reach the engine.
  local only_health = os.getenv("OVK_SOAK_MIX") == "health"
  for _, r in ipairs(mix) do
    if only_health and r[2] ~= "/security/ovk/health" then
      goto next
    end
    local headers = {}
    if r[3] then
      headers["Content-Type"] = "application/json"
    end
    table.insert(prepared, wrk.format(r[1], r[2], headers, r[3]))
    ::next::
  end
end

function request()
  index = index % #prepared + 1
  return prepared[index]
end

function response(status, headers, body)
  local ok = status == 200 and body:find('"success":"true"', 1, true) ~= nil and
    (body:find('"alive":"true"', 1, true) ~= nil or
     body:find('"pluginRetCode":"0"', 1, true) ~= nil)
  if not ok then
    wrong = wrong + 1
    if sample == "" then
      sample = status .. " " .. body:sub(1, 200)
    end
  end
end

function done(summary, latency, requests)
  local wrongTotal, firstSample = 0, ""
  for _, thread in ipairs(threads) do
    wrongTotal = wrongTotal + thread:get("wrong")
    local s = thread:get("sample")
    if firstSample == "" and s ~= nil then
      firstSample = s
    end
  end
  local e = summary.errors
  io.write(string.format(
    'soak-http requests=%d seconds=%.1f connect_errors=%d read_errors=%d write_errors=%d ' ..
    'timeouts=%d non_2xx=%d wrong_answers=%d p99_ms=%.2f max_ms=%.2f\n',
    summary.requests, summary.duration / 1e6, e.connect, e.read, e.write, e.timeout,
    e.status, wrongTotal, latency:percentile(99) / 1000, latency.max / 1000))
  if firstSample ~= "" then
    io.write("soak-http first wrong answer: " .. firstSample .. "\n")
  end
end
