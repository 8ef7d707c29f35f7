// HTTP client for the wrenfold API. A failure is an ApiError with the server's "error" text,
// if any, which i18n.js translates.

const TOKEN_KEY = 'wrenfold.token';

export class ApiError extends Error {
  constructor(message, status, serverMessage = '') {
    super(message);
    this.name = 'ApiError';
    this.status = status; // 0 when no answer reached the page
    this.serverMessage = serverMessage;
  }
}

export class Client {
  constructor(base, storage = globalThis.localStorage) {
    this.base = String(base || '').replace(/\/+$/, '');
    this.storage = storage;
    this.onUnauthorized = null; // called when the server rejects the stored token
    // A token per API origin (resolved against the page), sent there only. The key without
    // one, from earlier versions, names no API: dropped.
    try {
      this.key = `${TOKEN_KEY}:${new URL(this.base, location.href).origin}`;
      storage.removeItem(TOKEN_KEY);
    } catch {
      // not an address, or no storage
    }
  }

  get token() {
    try {
      return (this.key && this.storage.getItem(this.key)) || '';
    } catch {
      return '';
    }
  }

  set token(value) {
    if (!this.key) return;
    try {
      if (value) this.storage.setItem(this.key, value);
      else this.storage.removeItem(this.key);
    } catch {
      // Storage disabled (private mode): the session lasts for the page.
    }
  }

  // `authorization`: a header value of its own (a guest's key), sent instead of the token;
  // `headers`: more headers.
  async request(method, path, { query, body, auth = false, authorization = '', headers: extra } = {}) {
    let url = this.base + path;
    if (query) {
      const params = new URLSearchParams();
      for (const [k, v] of Object.entries(query)) {
        if (v !== undefined && v !== null && v !== '') params.set(k, String(v));
      }
      const qs = params.toString();
      if (qs) url += '?' + qs;
    }
    const headers = { ...extra };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const token = auth ? this.token : '';
    if (token) headers['Authorization'] = 'Bearer ' + token;
    else if (authorization) headers['Authorization'] = authorization;

    let res;
    try {
      res = await fetch(url, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        mode: 'cors',
      });
    } catch {
      // The browser hides the reason (refused origin, server down, network) from scripts.
      throw new ApiError(`Cannot reach the comment server at ${this.base}.`, 0);
    }

    const text = await res.text();
    let data = null;
    if (text) {
      try {
        data = JSON.parse(text);
      } catch {
        data = undefined;
      }
    }
    if (!res.ok) {
      const serverMessage = data && typeof data.error === 'string' ? data.error : '';
      const message =
        serverMessage || `The server answered ${res.status}${res.statusText ? ' ' + res.statusText : ''}.`;
      const err = new ApiError(message, res.status, serverMessage);
      if (res.status === 401 && token && this.onUnauthorized) this.onUnauthorized(err);
      throw err;
    }
    if (data === undefined) throw new ApiError('The server sent an answer that is not JSON.', res.status);
    return data;
  }

  register(fields) {
    return this.request('POST', '/api/auth/register', { body: fields });
  }
  login(username, password) {
    return this.request('POST', '/api/auth/login', { body: { username, password } });
  }
  me() {
    return this.request('GET', '/api/auth/me', { auth: true });
  }

  // `own`: also the caller's held comments; `voter`: each comment with the caller's own vote
  // (COMMENT_VOTES), in the order `sort`. Either sends the token, else a guest's key.
  comments(postId, page, pageSize, { own = false, voter = false, guestKey = '', sort } = {}) {
    const who = own || voter;
    return this.request('GET', '/api/comments', {
      query: { post_id: postId, page, page_size: pageSize, sort },
      auth: who,
      authorization: who && guestKey ? 'Guest ' + guestKey : '',
    });
  }
  // The server's switches; null when it has none on (404).
  async settings() {
    try {
      return await this.request('GET', '/api/settings');
    } catch (err) {
      if (err.status === 404) return null;
      throw err;
    }
  }
  voteComment(id, value, guestKey) {
    const body = guestKey ? { value, guest_key: guestKey } : { value };
    return this.request('POST', `/api/comments/${encodeURIComponent(id)}/vote`, { body, auth: !guestKey });
  }
  pinComment(id, pinned) {
    return this.request('PUT', `/api/admin/comments/${encodeURIComponent(id)}/pin`, { body: { pinned }, auth: true });
  }
  createComment(postId, content, parentId) {
    const body = { post_id: postId, content };
    if (parentId) body.parent_id = parentId;
    return this.request('POST', '/api/comments', { body, auth: true });
  }
  deleteComment(id) {
    return this.request('DELETE', `/api/comments/${encodeURIComponent(id)}`, { auth: true });
  }
  createGuestComment(postId, content, parentId, nickname, email, guestKey) {
    const body = { post_id: postId, content, nickname, email };
    if (parentId) body.parent_id = parentId;
    if (guestKey) body.guest_key = guestKey;
    return this.request('POST', '/api/comments/guest', { body });
  }
  editComment(id, content) {
    return this.request('PUT', `/api/comments/${encodeURIComponent(id)}`, { body: { content }, auth: true });
  }
  adminComments(status, page, pageSize) {
    return this.request('GET', '/api/admin/comments', { query: { status, page, page_size: pageSize }, auth: true });
  }
  // `updatedAt`: the comment's "updated_at" as shown; the server refuses (409) if it was edited since.
  setCommentStatus(id, status, updatedAt) {
    const body = updatedAt ? { status, updated_at: updatedAt } : { status };
    return this.request('PUT', `/api/admin/comments/${encodeURIComponent(id)}/status`, { body, auth: true });
  }

  likeStatus(postId) {
    return this.request('GET', '/api/likes', { query: { post_id: postId } });
  }
  toggleLike(postId) {
    return this.request('POST', '/api/likes', { body: { post_id: postId } });
  }

  micros(page, pageSize, userId) {
    return this.request('GET', '/api/micros', {
      query: { page, page_size: pageSize, user_id: userId },
    });
  }
  micro(id) {
    return this.request('GET', `/api/micros/${encodeURIComponent(id)}`);
  }
  createMicro(fields) {
    return this.request('POST', '/api/micros', { body: fields, auth: true });
  }
  deleteMicro(id) {
    return this.request('DELETE', `/api/micros/${encodeURIComponent(id)}`, { auth: true });
  }
  toggleMicroLike(id) {
    return this.request('POST', `/api/micros/${encodeURIComponent(id)}/like`, { auth: true });
  }
  // With the server's MICRO_FIND=on.
  searchMicros({ tag, q, page, pageSize, sort }) {
    return this.request('GET', '/api/micros/search', {
      query: { tag: tag || undefined, q: q || undefined, sort, page, page_size: pageSize },
    });
  }
  microTags(userId) {
    return this.request('GET', '/api/micros/tags', { query: { user_id: userId } });
  }
  heatmap(year, userId) {
    return this.request('GET', '/api/micros/heatmap', { query: { year, user_id: userId } });
  }
}
