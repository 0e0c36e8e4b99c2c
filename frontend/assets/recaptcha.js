// Invisible reCAPTCHA step of the login. It only runs when the host says the
// account service wants a token; otherwise every call here is a no-op and
// logins go out without one.

export const RECAPTCHA_LOAD_ERROR = 'reCAPTCHAを読み込めませんでした。';
export const RECAPTCHA_VERIFY_ERROR = 'reCAPTCHA認証を完了できませんでした。';

const SCRIPT_URL = 'https://www.google.com/recaptcha/api.js';
const LOAD_TIMEOUT_MS = 8000;
const EXECUTE_TIMEOUT_MS = 30000;
const READY_CALLBACK = 'quorvelRelayRecaptchaReady';

export function createRecaptcha(container, win = window) {
  const doc = win.document;
  let pendingLoad = null;
  let widgetId = null;
  let request = null;

  const programming = () => win.grecaptcha;
  const isReady = () => {
    const g = programming();
    return !!g && typeof g.render === 'function';
  };

  function load() {
    if (isReady()) return Promise.resolve();
    if (pendingLoad) return pendingLoad;
    pendingLoad = new Promise((resolve, reject) => {
      let settled = false;
      let timer = null;
      const finish = (ok) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        if (ok) {
          resolve();
        } else {
          pendingLoad = null;
          reject(new Error(RECAPTCHA_LOAD_ERROR));
        }
      };
      timer = setTimeout(() => finish(false), LOAD_TIMEOUT_MS);
      win[READY_CALLBACK] = () => {
        if (isReady()) finish(true);
      };
      let script = doc.querySelector('script[data-quorvel-relay-recaptcha="true"]');
      if (!script) {
        script = doc.createElement('script');
        script.src = `${SCRIPT_URL}?onload=${READY_CALLBACK}&render=explicit`;
        script.async = true;
        script.defer = true;
        script.setAttribute('data-quorvel-relay-recaptcha', 'true');
        script.addEventListener('error', () => finish(false));
        doc.head.appendChild(script);
      } else if (isReady()) {
        finish(true);
      }
    });
    return pendingLoad;
  }

  function settle(current, token, error) {
    if (request !== current) return;
    request = null;
    clearTimeout(current.timer);
    if (error) current.reject(error);
    else current.resolve(token);
  }

  function onToken(token) {
    if (request) settle(request, String(token ?? ''), null);
  }

  function onFailure() {
    if (request) settle(request, null, new Error(RECAPTCHA_VERIFY_ERROR));
  }

  function renderWidget(siteKey) {
    if (widgetId !== null) return;
    const g = programming();
    if (!g || typeof g.render !== 'function') return;
    widgetId = g.render(container, {
      sitekey: siteKey,
      size: 'invisible',
      badge: 'bottomright',
      callback: onToken,
      'expired-callback': onFailure,
      'error-callback': onFailure,
    });
  }

  function execute() {
    const g = programming();
    if (widgetId === null || !g || typeof g.execute !== 'function') {
      return Promise.reject(new Error(RECAPTCHA_LOAD_ERROR));
    }
    if (request) settle(request, null, new Error(RECAPTCHA_VERIFY_ERROR));
    return new Promise((resolve, reject) => {
      const current = { resolve, reject, timer: null };
      request = current;
      current.timer = setTimeout(() => settle(current, null, new Error(RECAPTCHA_VERIFY_ERROR)), EXECUTE_TIMEOUT_MS);
      try {
        g.execute(widgetId);
      } catch {
        settle(current, null, new Error(RECAPTCHA_VERIFY_ERROR));
      }
    });
  }

  return {
    // Loads the script and renders the widget when reCAPTCHA is enabled;
    // resets it when it is not.
    async prepare(security) {
      if (!security.recaptcha.enabled) {
        this.reset();
        return;
      }
      await load();
      renderWidget(security.recaptcha.siteKey);
    },

    // The token for one login: empty when reCAPTCHA is off.
    async token(security) {
      if (!security.recaptcha.enabled) return '';
      const token = (await execute()).trim();
      if (!token) throw new Error(RECAPTCHA_VERIFY_ERROR);
      return token;
    },

    reset() {
      if (request) settle(request, null, new Error(RECAPTCHA_VERIFY_ERROR));
      const g = programming();
      if (widgetId !== null && g && typeof g.reset === 'function') {
        try {
          g.reset(widgetId);
        } catch {
          // A widget that cannot be reset is rendered afresh by the service.
        }
      }
    },
  };
}
