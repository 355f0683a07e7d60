-- wrk script: POST the JSON body given in $WRK_BODY, each request with an Idempotency-Key of
-- its own ($KEY_PREFIX, the thread's number and a counter), so no request repeats another.
wrk.method = "POST"
wrk.body = os.getenv("WRK_BODY") or "{}"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json"

local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("number", threads)
end

local sent = 0
function request()
  sent = sent + 1
  wrk.headers["Idempotency-Key"] = (os.getenv("KEY_PREFIX") or "k") .. "-" .. number .. "-" .. sent
  return wrk.format()
end
