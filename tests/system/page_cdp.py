#!/usr/bin/env python3
"""Drives headless Chromium over its DevTools pipe for the page tests: opens URL in a window of
WIDTH x HEIGHT, waits (up to SECONDS) until the JavaScript expression WAIT is true, then writes the
page's HTML to DOM_OUT and a screenshot to PNG_OUT. Exit 0; 1 when WAIT did not become true in time
(the page is written all the same, and the page's state is printed), 2 when Chromium failed.

   page_cdp.py URL WIDTH HEIGHT WAIT SECONDS DOM_OUT PNG_OUT
"""
import base64, json, os, subprocess, sys, tempfile, time

url, width, height, wait, seconds, dom_out, png_out = sys.argv[1:8]
profile = tempfile.mkdtemp(prefix='page-cdp-')
to_chrome_r, to_chrome_w = os.pipe()
from_chrome_r, from_chrome_w = os.pipe()

def child_fds():
    # The DevTools pipe: Chromium reads commands on fd 3 and writes answers on fd 4.
    a, b = os.dup(to_chrome_r), os.dup(from_chrome_w)
    os.dup2(a, 3)
    os.dup2(b, 4)

binary = '/usr/lib/chromium/chromium' if os.path.exists('/usr/lib/chromium/chromium') else 'chromium'
chrome = subprocess.Popen([binary, '--headless', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                           '--remote-debugging-pipe', '--user-data-dir=' + profile, '--mute-audio',
                           '--autoplay-policy=no-user-gesture-required', f'--window-size={width},{height}',
                           'about:blank'],
                          close_fds=False, preexec_fn=child_fds, stdout=subprocess.DEVNULL,
                          stderr=open(os.path.join(profile, 'stderr'), 'w'))
os.close(to_chrome_r)
os.close(from_chrome_w)
pending = b''
next_id = 0

def call(method, params=None, session=None):
    global pending, next_id
    next_id += 1
    msg = {'id': next_id, 'method': method, 'params': params or {}}
    if session:
        msg['sessionId'] = session
    os.write(to_chrome_w, json.dumps(msg).encode() + b'\0')
    while True:
        while b'\0' not in pending:
            chunk = os.read(from_chrome_r, 1 << 16)
            if not chunk:
                print('chromium ended:', open(os.path.join(profile, 'stderr')).read()[-500:], file=sys.stderr)
                sys.exit(2)
            pending += chunk
        raw, pending = pending.split(b'\0', 1)
        answer = json.loads(raw)
        if answer.get('id') == next_id:
            if 'error' in answer:
                print(f'{method}: {answer["error"]}', file=sys.stderr)
                sys.exit(2)
            return answer['result']

try:
    target = call('Target.createTarget', {'url': 'about:blank'})['targetId']
    s = call('Target.attachToTarget', {'targetId': target, 'flatten': True})['sessionId']
    call('Page.enable', session=s)
    call('Page.navigate', {'url': url}, session=s)

    def evaluate(expr):
        r = call('Runtime.evaluate', {'expression': expr, 'returnByValue': True}, session=s)
        return r['result'].get('value')

    ok = False
    deadline = time.time() + float(seconds)
    while time.time() < deadline:
        if evaluate(f'Boolean({wait})'):
            ok = True
            break
        time.sleep(0.25)
    with open(dom_out, 'w') as f:
        f.write(evaluate('document.documentElement.outerHTML') or '')
    shot = call('Page.captureScreenshot', {'format': 'png'}, session=s)
    with open(png_out, 'wb') as f:
        f.write(base64.b64decode(shot['data']))
    if not ok:
        print(f'timed out after {seconds} s waiting for: {wait}; page state:',
              evaluate('JSON.stringify(Object.assign({}, document.body && document.body.dataset))'), file=sys.stderr)
    sys.exit(0 if ok else 1)
finally:
    chrome.kill()
    chrome.wait()
    subprocess.run(['rm', '-rf', profile])
